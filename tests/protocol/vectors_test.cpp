// Bodies made by an independent implementation (vectors/remote_vectors.py):
// decoded here and compared field by field; and a response encoded here,
// decoded by that implementation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "support/pb_builder.h"

using namespace lpa::protocol;

namespace {

const std::string kDir = std::string(LPA_SOURCE_DIR) + "/tests/protocol/vectors/";

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string,
// which the callers must check for.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses EXPECT, since ASSERT can only return from a void function. After a failure the caller gets
// an empty message, and its own size assertions then end the test before anything is indexed.
template <class Msg, class Decode>
Msg decodeVector(const std::string& name, Decode decode) {
  const std::string body = readFile(kDir + name);
  EXPECT_FALSE(body.empty()) << name;
  auto raw = decompressBody(body);
  EXPECT_TRUE(raw.isOk()) << name;
  if (!raw.isOk()) return Msg{};
  auto m = decode(*raw);
  EXPECT_TRUE(m.isOk()) << name << ": " << (m.isOk() ? "" : m.error().text());
  return m.isOk() ? std::move(m).value() : Msg{};
}

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal itself, which == on doubles does
// not.
uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

TEST(Vectors, WriteRequestWithEveryMessage) {
  const auto wr = decodeVector<WriteRequest>("write_basic.snappy", decodeWriteRequest);
  ASSERT_EQ(wr.timeseries.size(), 3u);
  const auto& a = wr.timeseries[0];
  EXPECT_EQ(a.labels, (std::vector<Label>{{"__name__", "up"}, {"job", "node"}, {"instance", "localhost:9100"}}));
  ASSERT_EQ(a.samples.size(), 5u);
  // Covers both ends of the timestamp range, an infinity, and a sample whose value and time are
  // both zero.
  const Sample want[] = {{1.0, 1700000000000},
                         {0.0, 0},
                         {-2.5, -1},
                         {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::min()},
                         {1e-300, std::numeric_limits<int64_t>::max()}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(bits(a.samples[i].value), bits(want[i].value)) << i;
    EXPECT_EQ(a.samples[i].timestamp, want[i].timestamp) << i;
  }
  ASSERT_EQ(a.exemplars.size(), 1u);
  EXPECT_EQ(a.exemplars[0].labels, (std::vector<Label>{{"trace_id", "abc123"}}));
  EXPECT_EQ(a.exemplars[0].value, 0.5);
  EXPECT_EQ(a.exemplars[0].timestamp, 42);
  ASSERT_EQ(a.histograms.size(), 1u);
  const auto& h = a.histograms[0];
  // std::get throws if the variant holds the other type, so this also checks that count arrived as
  // an integer, while zeroCount below arrived as a double.
  EXPECT_EQ(std::get<uint64_t>(h.count), 10u);
  EXPECT_EQ(h.sum, 12.5);
  EXPECT_EQ(h.schema, -3);
  EXPECT_EQ(h.zeroThreshold, 1e-9);
  EXPECT_EQ(std::get<double>(h.zeroCount), 2.0);
  ASSERT_EQ(h.negativeSpans.size(), 1u);
  EXPECT_EQ(h.negativeSpans[0].offset, -2);
  EXPECT_EQ(h.negativeSpans[0].length, 3u);
  // The deltas stay as sent and are not summed: running totals would read 1, 0, 5.
  EXPECT_EQ(h.negativeDeltas, (std::vector<int64_t>{1, -1, 5}));
  ASSERT_EQ(h.positiveSpans.size(), 2u);
  EXPECT_EQ(h.positiveSpans[1].offset, 4);
  EXPECT_EQ(h.positiveCounts, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(h.resetHint, Histogram::ResetHint::no);
  EXPECT_EQ(h.timestamp, 77);

  // A series without labels keeps its place in the list.
  EXPECT_TRUE(wr.timeseries[1].labels.empty());
  ASSERT_EQ(wr.timeseries[1].samples.size(), 1u);
  EXPECT_EQ(wr.timeseries[1].samples[0].value, 3.0);
  // Both labels named job survive in order, bytes that are not valid UTF-8 pass unchanged, and a
  // label with an empty value is kept.
  EXPECT_EQ(wr.timeseries[2].labels, (std::vector<Label>{{"job", "a"}, {"job", "\xff\xfe\x80"}, {"empty", ""}}));

  ASSERT_EQ(wr.metadata.size(), 1u);
  EXPECT_EQ(wr.metadata[0].type, MetricMetadata::MetricType::counter);
  EXPECT_EQ(wr.metadata[0].metricFamilyName, "up");
  EXPECT_EQ(wr.metadata[0].help, "Whether the target is up.");
  EXPECT_EQ(wr.metadata[0].unit, "");
}

// Reads the line form of remote_vectors.py into the same shape.
std::vector<std::string> describe(const std::vector<TimeSeries>& series) {
  // Order matters, as the result is compared line by line: a "series" line, then that series'
  // labels, then its samples.
  std::vector<std::string> out;
  for (const auto& ts : series) {
    out.push_back("series");
    for (const auto& l : ts.labels) {
      // The dash keeps an empty part visible, so a label always has two fields: job with no value
      // becomes "label 6a6f62 -".
      out.push_back("label " + (l.name.empty() ? "-" : pbtest::hex(l.name)) + " " +
                    (l.value.empty() ? "-" : pbtest::hex(l.value)));
    }
    for (const auto& s : ts.samples) {
      char buf[64];
      // The value is printed as its bits, so no rounding can hide a difference: 1.0 at time 1000
      // gives "sample 3ff0000000000000 1000". The longest line is 44 characters, which fits the
      // buffer.
      std::snprintf(buf, sizeof buf, "sample %016llx %lld", static_cast<unsigned long long>(bits(s.value)),
                    static_cast<long long>(s.timestamp));
      out.push_back(buf);
    }
  }
  return out;
}

// A newline at the end of the text adds no empty last line, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Vectors, RandomWriteRequestFieldByField) {
  const auto wr = decodeVector<WriteRequest>("write_random.snappy", decodeWriteRequest);
  const auto want = lines(readFile(kDir + "write_random.expected"));
  // Without this, a missing expectation file and an empty decode would compare as equal.
  ASSERT_GT(want.size(), 100u);
  const auto got = describe(wr.timeseries);
  ASSERT_EQ(got.size(), want.size());
  // Stops at the first difference, since one shifted line would make the rest differ too. The
  // number shown counts from one, as editors do.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
}

TEST(Vectors, ReadRequest) {
  const auto rr = decodeVector<ReadRequest>("read_basic.snappy", decodeReadRequest);
  using RT = ReadRequest::ResponseType;
  EXPECT_EQ(rr.acceptedResponseTypes, (std::vector<RT>{RT::samples, RT::streamedXorChunks}));
  ASSERT_EQ(rr.queries.size(), 2u);
  const auto& q = rr.queries[0];
  EXPECT_EQ(q.startTimestampMs, 1700000000000);
  EXPECT_EQ(q.endTimestampMs, 1700000300000);
  ASSERT_EQ(q.matchers.size(), 4u);
  using T = LabelMatcher::Type;
  // The last value is split in two literals because a hex escape takes every hex digit that
  // follows: "\xffdev" would read d and e as part of the escape.
  const std::tuple<T, std::string, std::string> want[] = {{T::eq, "__name__", "up"},
                                                          {T::neq, "job", ""},
                                                          {T::re, "instance", "local.*"},
                                                          {T::nre, "env",
                                                           "\xff"
                                                           "dev"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(q.matchers[i].type, std::get<0>(want[i])) << i;
    EXPECT_EQ(q.matchers[i].name, std::get<1>(want[i])) << i;
    EXPECT_EQ(q.matchers[i].value, std::get<2>(want[i])) << i;
  }
  // Must stop the test here when hints are absent, as the lines below dereference them.
  ASSERT_TRUE(q.hints.has_value());
  EXPECT_EQ(q.hints->stepMs, 15000);
  EXPECT_EQ(q.hints->func, "rate");
  EXPECT_EQ(q.hints->startMs, -5);
  EXPECT_EQ(q.hints->endMs, 1700000300000);
  EXPECT_EQ(q.hints->grouping, (std::vector<std::string>{"job", "instance"}));
  EXPECT_TRUE(q.hints->by);
  EXPECT_EQ(q.hints->rangeMs, 300000);
  EXPECT_TRUE(rr.queries[1].matchers.empty());
  // A query sent without hints must decode as having none, not as hints filled with defaults.
  EXPECT_FALSE(rr.queries[1].hints.has_value());
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. A failing command adds a last line with the status from pclose, so a caller comparing
// the output sees the failure even when the rest matches.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (rc != 0) out += "\nexit status " + std::to_string(rc);
  return out;
}

TEST(Vectors, ResponseReadsBackInTheOtherImplementation) {
  ReadResponse resp;
  resp.results.emplace_back();
  auto& series = resp.results[0].timeseries;
  TimeSeries a;
  // The 200-character value needs a two-byte length, and the last value holds bytes that are not
  // valid UTF-8.
  a.labels = {{"__name__", "up"}, {"instance", std::string(200, 'h')}, {"job", "\xff\x01 bytes"}};
  // The extremes of both fields, plus a NaN, whose bits must come back unchanged because describe
  // prints them.
  a.samples = {{1, 1},
               {0, 0},
               {-1.25, -1},
               {std::numeric_limits<double>::quiet_NaN(), 1700000000000},
               {std::numeric_limits<double>::lowest(), std::numeric_limits<int64_t>::min()},
               {std::numeric_limits<double>::denorm_min(), std::numeric_limits<int64_t>::max()}};
  series.push_back(a);
  series.emplace_back();  // a series with nothing in it
  TimeSeries c;
  for (int i = 0; i < 300; ++i) c.samples.push_back({i * 1.5, int64_t{i} * 1000});
  series.push_back(c);
  resp.results.emplace_back();  // an empty result

  auto encoded = encodeReadResponse(resp);
  ASSERT_TRUE(encoded.isOk());
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const std::string path = testing::TempDir() + "lpa_response_" + std::to_string(getpid()) + ".snappy";
  {
    // The enclosing block closes the stream, so the whole body is on disk before the script opens
    // it.
    std::ofstream f(path, std::ios::binary);
    f << compressBody(*encoded);
  }
  const std::string got = run("/usr/bin/python3 " + kDir + "remote_vectors.py dump-response " + path);
  // The file can go now, as run waits for the script to end before it returns.
  std::remove(path.c_str());

  std::vector<std::string> want = {"result"};
  // The expected text comes from the structs, not from the encoded bytes, so an encoding error
  // can't slip into both sides. The second result has no series and adds just its "result" line.
  for (auto& l : describe(resp.results[0].timeseries)) want.push_back(l);
  want.push_back("result");
  want.push_back("reencoded-equal yes");  // same field order and minimal lengths
  EXPECT_EQ(lines(got), want) << got;
}

}  // namespace
