// Decoding of WriteRequest and ReadRequest with all their nested messages.
// Every message is decoded and validated in full, the ones nothing reads too,
// so a malformed body fails the same way wherever the damage lies.
#include <cstring>
#include <utility>

#include "common/varint.h"
#include "protocol/codec.h"
#include "protocol/wire_reader.h"

namespace lpa::protocol {
namespace {

using wire::kBytes;
using wire::Key;
using wire::kFixed64;
using wire::kVarint;
using wire::Reader;

// Undoes zigzag coding, which maps 0, 1, 2, 3 to 0, -1, 1, -2. The term ~(v & 1) + 1 is zero for
// even v and all ones for odd v: 3 gives 1 with every bit flipped, which is -2.
constexpr int64_t zigzag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
// Cuts the varint to its low 32 bits before undoing the zigzag, so higher bits have no effect on
// the result.
constexpr int32_t zigzag32(uint64_t v) {
  const auto u = static_cast<uint32_t>(v);
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

// Decodes the length-delimited value at r's position as a nested message.
template <class Msg, class Fn>
bool nested(Reader& r, Msg& out, Fn decodeFn) {
  const uint8_t* sub;
  if (!r.length(sub)) return false;
  // The inner reader ends at the nested value's end but shares the outer failure record, so a
  // fault found at any depth reaches decodeTop(). `out` is not cleared first, which lets a
  // repeated occurrence merge into it.
  Reader inner(r.pos(), sub, r.failure());
  if (!decodeFn(inner, out)) return false;
  // The inner reader moved on its own. Without this step the outer one would read the nested bytes
  // again as fields of its own message.
  r.seek(sub);
  return true;
}

// Appends one element of a repeated message field.
template <class Vec, class Fn>
bool appendNested(Reader& r, Vec& v, Fn decodeFn) {
  // The element is added before it is decoded, so a failure leaves a half-filled one behind.
  // decodeTop() then returns an error in place of the whole message.
  v.emplace_back();
  return nested(r, v.back(), decodeFn);
}

// A packed repeated varint field: one value in its own wire type, or a run of
// values in a length-delimited one. Values of a run are read against the end
// of the message, as the wire format's reference decoders do.
template <class Fn>
bool packedVarints(Reader& r, const Key& k, const char* name, Fn add) {
  uint64_t v;
  if (k.wire == kVarint) {
    if (!r.varint(v)) return false;
    add(v);
    return true;
  }
  if (k.wire != kBytes) return r.wrongWire(k, name);
  const uint8_t* runEnd;
  if (!r.length(runEnd)) return false;
  // A last value that crosses runEnd is taken whole. The loop then ends with the position past
  // runEnd, and the next key is read from there. An empty run adds nothing.
  while (r.pos() < runEnd) {
    if (!r.varint(v)) return false;
    add(v);
  }
  return true;
}

// Accepts the same two forms as packedVarints(), with values of eight bytes each.
bool packedDoubles(Reader& r, const Key& k, const char* name, std::vector<double>& out) {
  double d;
  if (k.wire == kFixed64) {
    if (!r.fixedDouble(d)) return false;
    out.push_back(d);
    return true;
  }
  if (k.wire != kBytes) return r.wrongWire(k, name);
  const uint8_t* runEnd;
  if (!r.length(runEnd)) return false;
  // A run of 24 bytes makes room for 3 more values. The division rounds down, so this is a size
  // hint and not a check of the run's length.
  out.reserve(out.size() + static_cast<size_t>(runEnd - r.pos()) / 8);
  while (r.pos() < runEnd) {
    if (!r.fixedDouble(d)) return false;
    out.push_back(d);
  }
  return true;
}

// Field helpers that check the wire type first.
inline bool varintField(Reader& r, const Key& k, const char* name, uint64_t& v) {
  if (k.wire != kVarint) return r.wrongWire(k, name);
  return r.varint(v);
}
inline bool doubleField(Reader& r, const Key& k, const char* name, double& d) {
  if (k.wire != kFixed64) return r.wrongWire(k, name);
  return r.fixedDouble(d);
}
inline bool stringField(Reader& r, const Key& k, const char* name, std::string& s) {
  if (k.wire != kBytes) return r.wrongWire(k, name);
  return r.string(s);
}
// For plain signed varints, not zigzag ones: -1 arrives as 2^64-1 and the cast turns it back into
// -1. `out` keeps its value when the read fails.
inline bool int64Field(Reader& r, const Key& k, const char* name, int64_t& out) {
  uint64_t v;
  if (!varintField(r, k, name, v)) return false;
  out = static_cast<int64_t>(v);
  return true;
}
// Keeps the low 32 bits, so 2^32+1 is stored as 1. The number is not compared with the
// enumerators, so code that switches on the result must expect other values.
template <class Enum>
bool enumField(Reader& r, const Key& k, const char* name, Enum& out) {
  uint64_t v;
  if (!varintField(r, k, name, v)) return false;
  out = static_cast<Enum>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  return true;
}

// Reads the message's fields one key at a time until its end, handing each
// key to onField, which decodes or skips that field; stops at the first
// field that fails.
template <class OnField>
bool forEachField(Reader& r, const char* message, OnField onField) {
  Key k;
  // An empty message is valid: the loop does not run and the fields keep their defaults.
  while (r.more()) {
    if (!r.key(k, message)) return false;
    if (!onField(k)) return false;
  }
  return true;
}

// The message decoders below follow this scheme: the field number picks a case, the wire type is
// checked before the value is read, and a field number without a case is skipped, so a sender may
// add fields. Fields may come in any order, and an absent one keeps its default.
bool decodeLabel(Reader& r, Label& m) {
  return forEachField(r, "Label", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = stringField(r, k, "Name", m.name);
        break;
      case 2:
        ok = stringField(r, k, "Value", m.value);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

// Within a series this runs only for samples that appendSample() does not take in one step, such
// as one that leaves out its value and starts with the timestamp. A number sent twice ends up with
// the later value.
bool decodeSample(Reader& r, Sample& m) {
  return forEachField(r, "Sample", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = doubleField(r, k, "Value", m.value);
        break;
      case 2:
        ok = int64Field(r, k, "Timestamp", m.timestamp);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeExemplar(Reader& r, Exemplar& m) {
  return forEachField(r, "Exemplar", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = k.wire == kBytes ? appendNested(r, m.labels, decodeLabel) : r.wrongWire(k, "Labels");
        break;
      case 2:
        ok = doubleField(r, k, "Value", m.value);
        break;
      case 3:
        ok = int64Field(r, k, "Timestamp", m.timestamp);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeBucketSpan(Reader& r, BucketSpan& m) {
  // Scratch shared by the cases. Each case reads it only after its own field was decoded, so
  // nothing carries over from an earlier field.
  uint64_t v = 0;
  return forEachField(r, "BucketSpan", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        // The offset is signed and zigzag coded, so 3 on the wire means -2. The length below is a
        // plain unsigned number.
        if ((ok = varintField(r, k, "Offset", v))) m.offset = zigzag32(v);
        break;
      case 2:
        if ((ok = varintField(r, k, "Length", v))) m.length = static_cast<uint32_t>(v);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeHistogram(Reader& r, Histogram& m) {
  uint64_t v = 0;
  double d = 0;
  // Makes the callback that packedVarints() calls for each value. It holds a reference to the
  // target list, so it must not outlive `m`. The deltas are stored one by one as sent and are not
  // summed into bucket counts here.
  auto deltas = [](std::vector<int64_t>& out) { return [&out](uint64_t x) { out.push_back(zigzag64(x)); }; };
  return forEachField(r, "Histogram", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        // Fields 1 and 2 both set m.count, one from an integer and one from a double, so whichever
        // comes later in the message wins. Fields 6 and 7 share m.zeroCount in the same way.
        if ((ok = varintField(r, k, "CountInt", v))) m.count = v;
        break;
      case 2:
        if ((ok = doubleField(r, k, "CountFloat", d))) m.count = d;
        break;
      case 3:
        ok = doubleField(r, k, "Sum", m.sum);
        break;
      case 4:
        if ((ok = varintField(r, k, "Schema", v))) m.schema = zigzag32(v);
        break;
      case 5:
        ok = doubleField(r, k, "ZeroThreshold", m.zeroThreshold);
        break;
      case 6:
        if ((ok = varintField(r, k, "ZeroCountInt", v))) m.zeroCount = v;
        break;
      case 7:
        if ((ok = doubleField(r, k, "ZeroCountFloat", d))) m.zeroCount = d;
        break;
      case 8:
        ok = k.wire == kBytes ? appendNested(r, m.negativeSpans, decodeBucketSpan) : r.wrongWire(k, "NegativeSpans");
        break;
      case 9:
        ok = packedVarints(r, k, "NegativeDeltas", deltas(m.negativeDeltas));
        break;
      case 10:
        ok = packedDoubles(r, k, "NegativeCounts", m.negativeCounts);
        break;
      case 11:
        ok = k.wire == kBytes ? appendNested(r, m.positiveSpans, decodeBucketSpan) : r.wrongWire(k, "PositiveSpans");
        break;
      case 12:
        ok = packedVarints(r, k, "PositiveDeltas", deltas(m.positiveDeltas));
        break;
      case 13:
        ok = packedDoubles(r, k, "PositiveCounts", m.positiveCounts);
        break;
      case 14:
        ok = enumField(r, k, "ResetHint", m.resetHint);
        break;
      case 15:
        ok = int64Field(r, k, "Timestamp", m.timestamp);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

// Counts the occurrences of fields 1 and 2 of a message, so their lists can
// be sized once. Only a hint: it stops quietly at anything malformed and
// leaves the reporting to the real pass.
void countFields12(const uint8_t* p, const uint8_t* end, size_t& n1, size_t& n2) {
  n1 = n2 = 0;
  while (p < end) {
    const uint8_t key = *p++;
    // A key is the field number shifted left by three plus the wire type. Length-delimited fields
    // 1 and 2 are thus 0x0a and 0x12, the only keys counted here. In a series with two labels, a
    // sample and then an exemplar (0x1a), the count stops at 2 and 1.
    if (key == 0x0a || key == 0x12) {
      uint64_t len;
      if (readVarint(p, end, len) != VarintStatus::ok) return;
      // Compared with the bytes left before p moves, because adding a larger length would carry
      // the pointer past the end.
      if (len > static_cast<uint64_t>(end - p)) return;
      p += len;
      ++(key == 0x0a ? n1 : n2);
    } else {
      return;  // anything else is rare; the lists just grow as needed
    }
  }
}

// The usual shapes of a label (name, then value, short lengths) and of a
// sample (value, then timestamp) are taken in one step; anything else goes
// through the general decoder, which also reports the faults.
bool appendLabel(Reader& r, std::vector<Label>& labels) {
  const uint8_t* sub;
  if (!r.length(sub)) return false;
  const uint8_t* p = r.pos();
  const auto size = static_cast<size_t>(sub - p);
  // Four bytes are the least this shape can take: two keys and two lengths. A length byte below
  // 0x80 is a complete varint, so it can be used as the number itself.
  if (size >= 4 && p[0] == 0x0a && p[1] < 0x80) {
    const size_t n1 = p[1];
    // n1 + 4 <= size comes first because it keeps the reads of p[2 + n1] and p[3 + n1] inside the
    // label. For a="b" the bytes are 0a 01 61 12 01 62: size is 6, n1 is 1, and 1 + 4 + 1 equals
    // 6. The exact match sends a label with further fields to the general decoder.
    if (n1 + 4 <= size && p[2 + n1] == 0x12 && p[3 + n1] < 0x80 && n1 + 4 + p[3 + n1] == size) {
      const char* c = reinterpret_cast<const char*>(p);
      labels.push_back(Label{std::string(c + 2, n1), std::string(c + 4 + n1, p[3 + n1])});
      r.seek(sub);
      return true;
    }
  }
  labels.emplace_back();
  // The attempt above only peeked, so decoding starts again from the label's first byte.
  Reader inner(p, sub, r.failure());
  if (!decodeLabel(inner, labels.back())) return false;
  r.seek(sub);
  return true;
}

bool appendSample(Reader& r, std::vector<Sample>& samples) {
  const uint8_t* sub;
  if (!r.length(sub)) return false;
  const uint8_t* p = r.pos();
  // Eleven bytes are one key, eight bytes of value, one key and at least one byte of timestamp.
  // 0x09 is field 1 as a fixed 64-bit value and 0x10 is field 2 as a varint.
  if (sub - p >= 11 && p[0] == 0x09 && p[9] == 0x10) {
    uint64_t ts;
    const uint8_t* q = p + 10;
    // The timestamp must end exactly where the sample does. A damaged varint or extra fields fall
    // through to decodeSample(), and no element has been added by then.
    if (readVarint(q, sub, ts) == VarintStatus::ok && q == sub) {
      Sample& s = samples.emplace_back();
      // memcpy because the value may lie at any address. The bytes are taken in wire order, which
      // is little-endian, so this step relies on a host of the same order.
      std::memcpy(&s.value, p + 1, 8);
      s.timestamp = static_cast<int64_t>(ts);
      r.seek(sub);
      return true;
    }
  }
  samples.emplace_back();
  Reader inner(p, sub, r.failure());
  if (!decodeSample(inner, samples.back())) return false;
  r.seek(sub);
  return true;
}

bool decodeTimeSeries(Reader& r, TimeSeries& m) {
  size_t nLabels, nSamples;
  // Looks ahead over the same bytes without moving r, so the real pass below still starts at the
  // first field.
  countFields12(r.pos(), r.end(), nLabels, nSamples);
  m.labels.reserve(nLabels);
  m.samples.reserve(nSamples);
  return forEachField(r, "TimeSeries", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        // The wire type has to be checked here, since appendLabel() starts by reading a length and
        // would misread a value of another type.
        ok = k.wire == kBytes ? appendLabel(r, m.labels) : r.wrongWire(k, "Labels");
        break;
      case 2:
        ok = k.wire == kBytes ? appendSample(r, m.samples) : r.wrongWire(k, "Samples");
        break;
      case 3:
        ok = k.wire == kBytes ? appendNested(r, m.exemplars, decodeExemplar) : r.wrongWire(k, "Exemplars");
        break;
      case 4:
        ok = k.wire == kBytes ? appendNested(r, m.histograms, decodeHistogram) : r.wrongWire(k, "Histograms");
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

// Field number 3 has no case and is skipped like an unknown one.
bool decodeMetricMetadata(Reader& r, MetricMetadata& m) {
  return forEachField(r, "MetricMetadata", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = enumField(r, k, "Type", m.type);
        break;
      case 2:
        ok = stringField(r, k, "MetricFamilyName", m.metricFamilyName);
        break;
      case 4:
        ok = stringField(r, k, "Help", m.help);
        break;
      case 5:
        ok = stringField(r, k, "Unit", m.unit);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeWriteRequestMsg(Reader& r, WriteRequest& m) {
  size_t nSeries, nUnused;
  // Only the count of field 1 is used. A metadata entry ends the count, so series that follow it
  // make the list grow as they are appended. Each series counted took at least two bytes of input,
  // which bounds the reservation by the size of the body.
  countFields12(r.pos(), r.end(), nSeries, nUnused);
  m.timeseries.reserve(nSeries);
  return forEachField(r, "WriteRequest", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = k.wire == kBytes ? appendNested(r, m.timeseries, decodeTimeSeries) : r.wrongWire(k, "Timeseries");
        break;
      case 3:
        ok = k.wire == kBytes ? appendNested(r, m.metadata, decodeMetricMetadata) : r.wrongWire(k, "Metadata");
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeLabelMatcher(Reader& r, LabelMatcher& m) {
  return forEachField(r, "LabelMatcher", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = enumField(r, k, "Type", m.type);
        break;
      case 2:
        ok = stringField(r, k, "Name", m.name);
        break;
      case 3:
        ok = stringField(r, k, "Value", m.value);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeReadHints(Reader& r, ReadHints& m) {
  uint64_t v = 0;
  return forEachField(r, "ReadHints", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = int64Field(r, k, "StepMs", m.stepMs);
        break;
      case 2:
        ok = stringField(r, k, "Func", m.func);
        break;
      case 3:
        ok = int64Field(r, k, "StartMs", m.startMs);
        break;
      case 4:
        ok = int64Field(r, k, "EndMs", m.endMs);
        break;
      case 5:
        if (k.wire != kBytes) {
          ok = r.wrongWire(k, "Grouping");
        } else {
          // Each occurrence adds one entry, in the order sent, and the string is read straight
          // into its place in the list.
          m.grouping.emplace_back();
          ok = r.string(m.grouping.back());
        }
        break;
      case 6:
        // Any nonzero varint counts as true, not only 1.
        if ((ok = varintField(r, k, "By", v))) m.by = v != 0;
        break;
      case 7:
        ok = int64Field(r, k, "RangeMs", m.rangeMs);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeQuery(Reader& r, Query& m) {
  return forEachField(r, "Query", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = int64Field(r, k, "StartTimestampMs", m.startTimestampMs);
        break;
      case 2:
        ok = int64Field(r, k, "EndTimestampMs", m.endTimestampMs);
        break;
      case 3:
        ok = k.wire == kBytes ? appendNested(r, m.matchers, decodeLabelMatcher) : r.wrongWire(k, "Matchers");
        break;
      case 4:
        if (k.wire != kBytes) {
          ok = r.wrongWire(k, "Hints");
        } else {
          // A later occurrence merges into the hints an earlier one made.
          if (!m.hints) m.hints.emplace();
          // If one occurrence sets StepMs and a later one sets Func, both stay. A number present
          // in both takes the later value, and Grouping entries add up.
          ok = nested(r, *m.hints, decodeReadHints);
        }
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

bool decodeReadRequestMsg(Reader& r, ReadRequest& m) {
  // Keeps the types in the order sent, duplicates and unknown numbers included, so the reader of
  // the list has to pick out those it supports.
  auto addType = [&m](uint64_t v) {
    m.acceptedResponseTypes.push_back(
        static_cast<ReadRequest::ResponseType>(static_cast<int32_t>(static_cast<uint32_t>(v))));
  };
  return forEachField(r, "ReadRequest", [&](const Key& k) {
    bool ok;
    switch (k.field) {
      case 1:
        ok = k.wire == kBytes ? appendNested(r, m.queries, decodeQuery) : r.wrongWire(k, "Queries");
        break;
      case 2:
        ok = packedVarints(r, k, "AcceptedResponseTypes", addType);
        break;
      default:
        ok = r.skip(k);
    }
    return ok;
  });
}

template <class Msg, class Fn>
Result<Msg> decodeTop(std::string_view data, Fn decodeFn) {
  // Every reader made during the decoding refers to this one record, so it is declared before them
  // and its text is moved out only after decodeFn has returned. Empty input is no failure and
  // gives a message with default fields.
  wire::Failure failure;
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  Reader r(b, b + data.size(), failure);
  Msg m;
  if (!decodeFn(r, m)) return Error(std::move(failure.text));
  return m;
}

}  // namespace

Result<WriteRequest> decodeWriteRequest(std::string_view data) {
  return decodeTop<WriteRequest>(data, decodeWriteRequestMsg);
}

Result<ReadRequest> decodeReadRequest(std::string_view data) {
  return decodeTop<ReadRequest>(data, decodeReadRequestMsg);
}

}  // namespace lpa::protocol
