/*
 * Checks how label sets are hashed and how a write request becomes rows, one for each sample. One
 * fixed request with awkward values and times is converted twice, as a const object and as a
 * temporary, and both results must meet the same table of expected rows. The last test reads a
 * summary that outlives a single conversion, so it compares readings taken before and after each
 * one.
 */
#include "server/rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "server/metrics.h"

namespace {

using lpa::protocol::Label;
using lpa::protocol::Sample;
using lpa::protocol::TimeSeries;
using lpa::protocol::WriteRequest;

lpa::LabelSet labelSet(const std::vector<std::pair<std::string, std::string>>& pairs) {
  lpa::LabelSet s;
  for (const auto& [n, v] : pairs) s.set(n, v);
  return s;
}

TEST(Fingerprint, KnownValuesWhateverTheOrder) {
  const struct {
    std::vector<std::pair<std::string, std::string>> labels;
    const char* text;
  } cases[] = {
      {{}, "cbf29ce484222325"},
      {{{"__name__", "up"}}, "a6a0cb87086ec65b"},
      {{{"__name__", "up"}, {"job", "node"}}, "7bfed62635f64858"},
      {{{"job", "node"}, {"__name__", "up"}}, "7bfed62635f64858"},
      {{{"", ""}}, "0a99c907b6f64763"},
      // Names in byte order ("B" < "a" < "ab" < "\xff"); bytes taken as they are.
      {{{"\xff", "3"}, {"a", "1"}, {"ab", "\xc3\x28"}, {"B", "2"}}, "1a9e60aee66a9175"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lpa::fingerprintText(lpa::fingerprint(labelSet(c.labels))), c.text) << c.text;
  }
  // Small values are padded with zeros to 16 digits.
  EXPECT_EQ(lpa::fingerprintText(0), "0000000000000000");
  EXPECT_EQ(lpa::fingerprintText(0xabc), "0000000000000abc");
}

// Lets a case choose the exact bits of a NaN.
double fromBits(uint64_t b) { return std::bit_cast<double>(b); }

WriteRequest sampleRequest() {
  WriteRequest req;
  TimeSeries a;
  a.labels = {Label{"job", "a"}, Label{"__name__", "up"}, Label{"job", "b"}};
  a.samples = {Sample{1.5, 0},
               Sample{fromBits(0x7ff0000000000002), -1},
               Sample{-0.0, std::numeric_limits<int64_t>::min()},
               Sample{fromBits(0x7ff8000000000000), std::numeric_limits<int64_t>::max()},
               Sample{0.0, 1}};
  TimeSeries b;  // no labels
  b.samples = {Sample{2, 1700000000123}};
  TimeSeries c;  // no samples
  c.labels = {Label{"__name__", "empty"}};
  req.timeseries = {a, b, c};
  return req;
}

void expectRows(const lpa::lumrinWriteRequest& out) {
  // ASSERT, since the fixed indexes below reach row 5. Series a gives rows 0 to 4 and b gives row
  // 5; c has no samples and gives no row.
  ASSERT_EQ(out.rows.size(), 6u);
  const auto& r = out.rows;
  // One shared label set per series; a later duplicate name wins.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(r[i].series.get(), r[0].series.get());
  EXPECT_EQ(r[0].labels(), labelSet({{"__name__", "up"}, {"job", "b"}}));
  EXPECT_EQ(r[0].labelsHash(), "c233d52555725f30");
  EXPECT_TRUE(r[5].labels().empty());
  EXPECT_EQ(r[5].labelsHash(), "cbf29ce484222325");

  // Times round down, so nanos are not negative: -1 ms is second -1 plus 999,000,000 ns, and the
  // lowest int64, which ends in 808 ms, lies 192 ms after the second below it.
  const struct {
    int64_t raw;
    int64_t seconds;
    int32_t nanos;
  } want[] = {
      {4609434218613702656, 0, 0},
      {9218868437227405314, -1, 999000000},
      {std::numeric_limits<int64_t>::min(), -9223372036854776, 192000000},
      {9221120237041090560, 9223372036854775, 807000000},
      {0, 0, 1000000},
      {4611686018427387904, 1700000000, 123000000},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r[i].valueRaw, want[i].raw) << i;
    // Bits are compared because a NaN equals nothing and -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<int64_t>(r[i].value), want[i].raw) << i;
    EXPECT_EQ(r[i].timestamp, (lpa::TimePoint{want[i].seconds, want[i].nanos})) << i;
  }
}

TEST(WritesToLumrinRequest, RowsPerSampleInOrder) {
  const WriteRequest req = sampleRequest();
  expectRows(lpa::writesToLumrinRequest(req));
  expectRows(lpa::writesToLumrinRequest(sampleRequest()));  // moving form
}

TEST(WritesToLumrinRequest, ObservesSamplesPerSeries) {
  auto& summary = lpa::metrics::adapterMetrics().writeSamples;
  const struct {
    const char* name;
    WriteRequest req;
    // One observation for each series, with its number of samples as the value: 5 + 1 + 0 gives
    // three observations and a sum of 6, and a series without samples still adds one of 0.
    uint64_t observations;
    double sum;
  } cases[] = {
      {"no series", WriteRequest{}, 0, 0},
      {"one series without samples", WriteRequest{{TimeSeries{}}, {}}, 1, 0},
      {"three series", sampleRequest(), 3, 6},
  };
  for (const auto& c : cases) {
    const uint64_t count0 = summary.count();
    const double sum0 = summary.sum();
    const auto out = lpa::writesToLumrinRequest(c.req);
    EXPECT_EQ(summary.count() - count0, c.observations) << c.name;
    EXPECT_EQ(summary.sum() - sum0, c.sum) << c.name;
  }
}

}  // namespace
