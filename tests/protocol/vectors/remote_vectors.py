#!/usr/bin/python3
"""Test vectors for the remote-storage codec, made with an independent
Protocol Buffers implementation (python3-protobuf) and Snappy (python3-snappy).

  remote_vectors.py generate DIR    writes the checked-in vector files to DIR
  remote_vectors.py dump-response F reads a Snappy-compressed ReadResponse and
                                    prints it in the line form below

Line form (values in hex so that any bytes survive):
  result | series | label NAMEHEX VALUEHEX | sample VALUEBITS TIMESTAMP
and at the end "reencoded-equal yes|no": whether this library encodes the
decoded message to the very same bytes.

The descriptors are built at run time; label strings are declared as bytes,
which is the same wire form and lets the vectors carry invalid UTF-8.
"""
import os
import random
import struct
import sys

import snappy
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

F = descriptor_pb2.FieldDescriptorProto


def _file():
    fp = descriptor_pb2.FileDescriptorProto(name="remote_vectors.proto", package="prometheus", syntax="proto3")

    def msg(name, fields, oneofs=()):
        m = fp.message_type.add(name=name)
        for o in oneofs:
            m.oneof_decl.add(name=o)
        for num, fname, ftype, label, extra in fields:
            f = m.field.add(name=fname, number=num, type=ftype, label=label)
            if ftype in (F.TYPE_MESSAGE, F.TYPE_ENUM):
                f.type_name = ".prometheus." + extra
            elif extra is not None:
                f.oneof_index = extra
        return m

    OPT, REP = F.LABEL_OPTIONAL, F.LABEL_REPEATED
    for en, vals in (("MatchType", ["EQ", "NEQ", "RE", "NRE"]), ("ResponseType", ["SAMPLES", "STREAMED_XOR_CHUNKS"]),
                     ("MetricType", ["UNKNOWN", "COUNTER", "GAUGE", "HISTOGRAM", "GAUGEHISTOGRAM", "SUMMARY", "INFO",
                                     "STATESET"]), ("ResetHint", ["UNKNOWN_R", "YES", "NO", "GAUGE_R"])):
        e = fp.enum_type.add(name=en)
        for i, v in enumerate(vals):
            e.value.add(name=v, number=i)

    msg("Label", [(1, "name", F.TYPE_BYTES, OPT, None), (2, "value", F.TYPE_BYTES, OPT, None)])
    msg("Sample", [(1, "value", F.TYPE_DOUBLE, OPT, None), (2, "timestamp", F.TYPE_INT64, OPT, None)])
    msg("Exemplar", [(1, "labels", F.TYPE_MESSAGE, REP, "Label"), (2, "value", F.TYPE_DOUBLE, OPT, None),
                     (3, "timestamp", F.TYPE_INT64, OPT, None)])
    msg("BucketSpan", [(1, "offset", F.TYPE_SINT32, OPT, None), (2, "length", F.TYPE_UINT32, OPT, None)])
    msg("Histogram", [
        (1, "count_int", F.TYPE_UINT64, OPT, 0), (2, "count_float", F.TYPE_DOUBLE, OPT, 0),
        (3, "sum", F.TYPE_DOUBLE, OPT, None), (4, "schema", F.TYPE_SINT32, OPT, None),
        (5, "zero_threshold", F.TYPE_DOUBLE, OPT, None),
        (6, "zero_count_int", F.TYPE_UINT64, OPT, 1), (7, "zero_count_float", F.TYPE_DOUBLE, OPT, 1),
        (8, "negative_spans", F.TYPE_MESSAGE, REP, "BucketSpan"), (9, "negative_deltas", F.TYPE_SINT64, REP, None),
        (10, "negative_counts", F.TYPE_DOUBLE, REP, None), (11, "positive_spans", F.TYPE_MESSAGE, REP, "BucketSpan"),
        (12, "positive_deltas", F.TYPE_SINT64, REP, None), (13, "positive_counts", F.TYPE_DOUBLE, REP, None),
        (14, "reset_hint", F.TYPE_ENUM, OPT, "ResetHint"), (15, "timestamp", F.TYPE_INT64, OPT, None),
    ], oneofs=("count", "zero_count"))
    msg("TimeSeries", [(1, "labels", F.TYPE_MESSAGE, REP, "Label"), (2, "samples", F.TYPE_MESSAGE, REP, "Sample"),
                       (3, "exemplars", F.TYPE_MESSAGE, REP, "Exemplar"),
                       (4, "histograms", F.TYPE_MESSAGE, REP, "Histogram")])
    msg("MetricMetadata", [(1, "type", F.TYPE_ENUM, OPT, "MetricType"),
                           (2, "metric_family_name", F.TYPE_STRING, OPT, None),
                           (4, "help", F.TYPE_STRING, OPT, None), (5, "unit", F.TYPE_STRING, OPT, None)])
    msg("WriteRequest", [(1, "timeseries", F.TYPE_MESSAGE, REP, "TimeSeries"),
                         (3, "metadata", F.TYPE_MESSAGE, REP, "MetricMetadata")])
    msg("LabelMatcher", [(1, "type", F.TYPE_ENUM, OPT, "MatchType"), (2, "name", F.TYPE_BYTES, OPT, None),
                         (3, "value", F.TYPE_BYTES, OPT, None)])
    msg("ReadHints", [(1, "step_ms", F.TYPE_INT64, OPT, None), (2, "func", F.TYPE_STRING, OPT, None),
                      (3, "start_ms", F.TYPE_INT64, OPT, None), (4, "end_ms", F.TYPE_INT64, OPT, None),
                      (5, "grouping", F.TYPE_STRING, REP, None), (6, "by", F.TYPE_BOOL, OPT, None),
                      (7, "range_ms", F.TYPE_INT64, OPT, None)])
    msg("Query", [(1, "start_timestamp_ms", F.TYPE_INT64, OPT, None), (2, "end_timestamp_ms", F.TYPE_INT64, OPT, None),
                  (3, "matchers", F.TYPE_MESSAGE, REP, "LabelMatcher"), (4, "hints", F.TYPE_MESSAGE, OPT, "ReadHints")])
    msg("ReadRequest", [(1, "queries", F.TYPE_MESSAGE, REP, "Query"),
                        (2, "accepted_response_types", F.TYPE_ENUM, REP, "ResponseType")])
    msg("QueryResult", [(1, "timeseries", F.TYPE_MESSAGE, REP, "TimeSeries")])
    msg("ReadResponse", [(1, "results", F.TYPE_MESSAGE, REP, "QueryResult")])
    return fp


def _classes():
    pool = descriptor_pool.DescriptorPool()
    fd = pool.Add(_file())
    names = [m.name for m in _file().message_type]
    if hasattr(message_factory, "GetMessageClass"):
        return {n: message_factory.GetMessageClass(pool.FindMessageTypeByName("prometheus." + n)) for n in names}
    factory = message_factory.MessageFactory(pool)
    return {n: factory.GetPrototype(pool.FindMessageTypeByName("prometheus." + n)) for n in names}


M = _classes()


def bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def write_basic():
    """A small request touching every message, with unknown field 2 appended."""
    wr = M["WriteRequest"]()
    ts = wr.timeseries.add()
    for n, v in ((b"__name__", b"up"), (b"job", b"node"), (b"instance", b"localhost:9100")):
        ts.labels.add(name=n, value=v)
    ts.samples.add(value=1.0, timestamp=1700000000000)
    ts.samples.add(value=0.0, timestamp=0)
    ts.samples.add(value=-2.5, timestamp=-1)
    ts.samples.add(value=float("inf"), timestamp=-9223372036854775808)
    ts.samples.add(value=1e-300, timestamp=9223372036854775807)
    ex = ts.exemplars.add(value=0.5, timestamp=42)
    ex.labels.add(name=b"trace_id", value=b"abc123")
    h = ts.histograms.add(count_int=10, sum=12.5, schema=-3, zero_threshold=1e-9, zero_count_float=2.0,
                          reset_hint=2, timestamp=77)
    h.negative_spans.add(offset=-2, length=3)
    h.negative_deltas.extend([1, -1, 5])
    h.positive_spans.add(offset=1, length=2)
    h.positive_spans.add(offset=4, length=1)
    h.positive_counts.extend([1.5, 2.5])
    ts2 = wr.timeseries.add()  # no labels
    ts2.samples.add(value=3.0, timestamp=5)
    ts3 = wr.timeseries.add()  # invalid UTF-8, duplicate name, empty value
    ts3.labels.add(name=b"job", value=b"a")
    ts3.labels.add(name=b"job", value=b"\xff\xfe\x80")
    ts3.labels.add(name=b"empty", value=b"")
    wr.metadata.add(type=1, metric_family_name="up", help="Whether the target is up.", unit="")
    return wr.SerializeToString() + b"\x10\x07" + b"\x12\x03abc"


def write_random(expected):
    rnd = random.Random(20261220)
    wr = M["WriteRequest"]()
    for i in range(40):
        ts = wr.timeseries.add()
        expected.append("series")
        for j in range(rnd.randint(0, 12)):
            n = bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 20))) if j else b"__name__"
            v = bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 200 if j == 1 else 40)))
            ts.labels.add(name=n, value=v)
            expected.append("label %s %s" % (n.hex() or "-", v.hex() or "-"))
        for _ in range(rnd.randint(0, 6)):
            d = struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
            if d != d:
                d = 7.25  # keep NaN payloads out of a float round trip
            t = rnd.randint(-(1 << 63), (1 << 63) - 1)
            ts.samples.add(value=d, timestamp=t)
            expected.append("sample %016x %d" % (bits(d) if d != 0 else 0, t))
    return wr.SerializeToString()


def read_basic():
    rr = M["ReadRequest"]()
    q = rr.queries.add(start_timestamp_ms=1700000000000, end_timestamp_ms=1700000300000)
    q.matchers.add(type=0, name=b"__name__", value=b"up")
    q.matchers.add(type=1, name=b"job", value=b"")
    q.matchers.add(type=2, name=b"instance", value=b"local.*")
    q.matchers.add(type=3, name=b"env", value=b"\xffdev")
    q.hints.step_ms = 15000
    q.hints.func = "rate"
    q.hints.start_ms = -5
    q.hints.end_ms = 1700000300000
    q.hints.grouping.extend(["job", "instance"])
    q.hints.by = True
    q.hints.range_ms = 300000
    rr.queries.add()  # an empty second query
    rr.accepted_response_types.extend([0, 1])
    return rr.SerializeToString()


def generate(out):
    os.makedirs(out, exist_ok=True)
    expected = []
    files = {
        "write_basic.snappy": snappy.compress(write_basic()),
        "write_random.snappy": snappy.compress(write_random(expected)),
        "read_basic.snappy": snappy.compress(read_basic()),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "write_random.expected"), "w") as f:
        f.write("\n".join(expected) + "\n")


def dump_response(path):
    with open(path, "rb") as f:
        raw = snappy.uncompress(f.read())
    resp = M["ReadResponse"]()
    resp.ParseFromString(raw)
    lines = []
    for r in resp.results:
        lines.append("result")
        for ts in r.timeseries:
            lines.append("series")
            for l in ts.labels:
                lines.append("label %s %s" % (l.name.hex() or "-", l.value.hex() or "-"))
            for s in ts.samples:
                lines.append("sample %016x %d" % (bits(s.value), s.timestamp))
    lines.append("reencoded-equal " + ("yes" if resp.SerializeToString() == raw else "no"))
    print("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "generate":
        generate(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "dump-response":
        dump_response(sys.argv[2])
    else:
        sys.exit(__doc__)
