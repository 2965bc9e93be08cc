/*
 * Pins down the bytes that encodeReadResponse produces, in two ways. A table of small responses is
 * compared with exact hex, which shows which fields are written and which are left out. A larger
 * response is then split by hand into its results, and each payload goes through
 * decodeWriteRequest, so long lengths and the order of series, labels and samples are checked by
 * reading back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/codec.h"
#include "support/pb_builder.h"

using lpa::protocol::decodeWriteRequest;
using lpa::protocol::encodeReadResponse;
using lpa::protocol::Label;
using lpa::protocol::QueryResult;
using lpa::protocol::ReadResponse;
using lpa::protocol::Sample;
using lpa::protocol::TimeSeries;

namespace {

ReadResponse oneSeries(TimeSeries ts) {
  ReadResponse r;
  r.results.emplace_back();
  r.results[0].timeseries.push_back(std::move(ts));
  return r;
}

TimeSeries withSample(double v, int64_t t) {
  TimeSeries ts;
  ts.samples.push_back(Sample{v, t});
  return ts;
}

// Worked case, value 1.5 at time 1000: the sample holds 09 plus eight little-endian bytes, then 10
// e8 07, which is 12 bytes (0c). Its own key and length make the series 14 (0e), and the series
// key and length make the result 16 (10).
TEST(EncodeReadResponse, ExactBytes) {
  TimeSeries labelled;
  // A label with both parts empty must still appear as 0a00, or the series would lose a label.
  labelled.labels = {Label{"a", ""}, Label{"", ""}, Label{"", "v"}};
  const struct {
    const char* name;
    ReadResponse resp;
    const char* hex;
  } cases[] = {
      {"no results", ReadResponse{}, ""},
      {"one empty result", ReadResponse{{QueryResult{}}}, "0a00"},
      {"one empty series", oneSeries(TimeSeries{}), "0a020a00"},
      {"zero sample at time zero", oneSeries(withSample(0.0, 0)), "0a040a021200"},
      {"negative zero is left out", oneSeries(withSample(-0.0, 0)), "0a040a021200"},
      {"NaN is written", oneSeries(withSample(std::numeric_limits<double>::quiet_NaN(), 0)),
       "0a0d0a0b1209"
       "09000000000000f87f"},
      {"negative timestamp in ten bytes", oneSeries(withSample(0, -1)),
       "0a0f0a0d120b"
       "10ffffffffffffffffff01"},
      {"value and timestamp", oneSeries(withSample(1.5, 1000)),
       "0a100a0e120c"
       "09000000000000f83f"
       "10e807"},
      {"empty names and values are left out", oneSeries(labelled),
       "0a0e0a0c"
       "0a030a0161"
       "0a00"
       "0a031201"
       "76"},
  };
  for (const auto& c : cases) {
    auto r = encodeReadResponse(c.resp);
    ASSERT_TRUE(r.isOk()) << c.name;
    EXPECT_EQ(pbtest::hex(*r), c.hex) << c.name;
  }
}

// A QueryResult has the layout of a WriteRequest (series in field 1), so the
// decoder can read back what the encoder wrote.
TEST(EncodeReadResponse, LongFieldsAndOrderReadBack) {
  ReadResponse resp;
  for (int r = 0; r < 2; ++r) {
    QueryResult qr;
    for (int s = 0; s < 3; ++s) {
      TimeSeries ts;
      // Lengths of 300 and up need two length bytes, and they differ per series, so swapped series
      // would show. The metric name tells the two results apart.
      ts.labels = {Label{"__name__", "metric_" + std::to_string(r)}, Label{"long", std::string(300 + s, 'x')}};
      // The first sample has value 0 and time -1000, so an omitted value and a negative timestamp
      // are read back too.
      for (int i = 0; i < 200; ++i) ts.samples.push_back(Sample{i * 0.25, int64_t{i} * 15000 - 1000});
      qr.timeseries.push_back(std::move(ts));
    }
    resp.results.push_back(std::move(qr));
  }
  auto bytes = encodeReadResponse(resp);
  ASSERT_TRUE(bytes.isOk());

  // Walk the two results by hand: key, two-byte or longer length, payload.
  std::string_view rest = *bytes;
  for (const auto& want : resp.results) {
    ASSERT_EQ(rest[0], '\x0a');
    uint64_t len = 0;
    size_t i = 1;
    // Varint, lowest seven bits first, ending at a byte below 0x80: e8 07 gives 104 + 7 * 128 =
    // 1000.
    for (unsigned shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(rest[i++]);
      len |= uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) break;
    }
    EXPECT_GT(i, 2u);  // a multi-byte length
    auto back = decodeWriteRequest(rest.substr(i, len));
    ASSERT_TRUE(back.isOk()) << back.error().text();
    ASSERT_EQ(back->timeseries.size(), want.timeseries.size());
    for (size_t s = 0; s < want.timeseries.size(); ++s) {
      EXPECT_EQ(back->timeseries[s].labels, want.timeseries[s].labels);
      ASSERT_EQ(back->timeseries[s].samples.size(), want.timeseries[s].samples.size());
      for (size_t k = 0; k < want.timeseries[s].samples.size(); ++k) {
        EXPECT_EQ(back->timeseries[s].samples[k].value, want.timeseries[s].samples[k].value);
        EXPECT_EQ(back->timeseries[s].samples[k].timestamp, want.timeseries[s].samples[k].timestamp);
      }
    }
    rest.remove_prefix(i + len);
  }
  // Leftover bytes would mean that more was written than the two results.
  EXPECT_TRUE(rest.empty());
}

}  // namespace
