#include "convert/rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "protocol/codec.h"
#include "support/pb_builder.h"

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
  EXPECT_EQ(lpa::fingerprintText(0), "0000000000000000");
  EXPECT_EQ(lpa::fingerprintText(0xabc), "0000000000000abc");
}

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

void expectRows(const lpa::LumrinWriteRequest& out) {
  ASSERT_EQ(out.rows.size(), 6u);
  const auto& r = out.rows;
  // One shared label set per series; a later duplicate name wins.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(r[i].series.get(), r[0].series.get());
  EXPECT_EQ(r[0].labels(), labelSet({{"__name__", "up"}, {"job", "b"}}));
  EXPECT_EQ(r[0].labelsHash(), "c233d52555725f30");
  EXPECT_TRUE(r[5].labels().empty());
  EXPECT_EQ(r[5].labelsHash(), "cbf29ce484222325");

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
    EXPECT_EQ(std::bit_cast<int64_t>(r[i].value), want[i].raw) << i;
    EXPECT_EQ(r[i].timestamp, (lpa::TimePoint{want[i].seconds, want[i].nanos})) << i;
  }
}

TEST(WritesToLumrinRequest, RowsPerSampleInOrder) {
  const WriteRequest req = sampleRequest();
  expectRows(lpa::writesToLumrinRequest(req).request);
}

TEST(WritesToLumrinRequest, SamplesPerSeriesInSeriesOrder) {
  const struct {
    const char* name;
    WriteRequest req;
    std::vector<size_t> samples;
  } cases[] = {
      {"no series", WriteRequest{}, {}},
      {"one series without samples", WriteRequest{{TimeSeries{}}, {}}, {0}},
      {"three series", sampleRequest(), {5, 1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lpa::writesToLumrinRequest(c.req).seriesSamples, c.samples) << c.name;
  }
}

using namespace std::string_literals;

// A row as text: labels, hash, time, value bits.
std::string describe(const lpa::LumrinRow& r) {
  std::string out;
  for (const auto& [n, v] : r.labels().pairs()) out += pbtest::hex(n) + "=" + pbtest::hex(v) + ",";
  out += " " + std::string(r.labelsHash()) + " " + std::to_string(r.timestamp.seconds) + "." +
         std::to_string(r.timestamp.nanos) + " " + std::to_string(r.valueRaw) + " " +
         std::to_string(std::bit_cast<int64_t>(r.value));
  return out;
}

std::string ts(const std::string& fields) { return pbtest::msg(1, fields); }

// Bodies for the one-pass conversion: sorted, unsorted and repeated names,
// series of many lengths (fingerprints are made four at a time), and shapes
// that go through the full decoder.
std::vector<std::pair<std::string, std::string>> validBodies() {
  using pbtest::label;
  using pbtest::sample;
  std::vector<std::pair<std::string, std::string>> out = {
      {"empty", ""},
      {"no labels, no samples", ts("") + ts(sample(1, 0))},
      {"unsorted with a repeat", ts(label("job", "a") + label("__name__", "up") + label("job", "b") + sample(1.5, 0) +
                                    sample(2, -1))},
      {"repeat in order", ts(label("a", "1") + label("a", "2") + sample(1, 1))},
      {"empty name", ts(label("", "") + sample(1, 1))},
      {"invalid UTF-8", ts(label("\xff", "\xc3\x28") + label("a", "1") + sample(1, 1))},
      {"with metadata", pbtest::msg(3, pbtest::uvar(1, 1)) + ts(label("b", "2") + label("a", "1") + sample(3, 3))},
      {"with exemplar", ts(label("a", "1") + sample(3, 3) + pbtest::msg(3, label("t", "x")))},
  };
  std::string many;
  for (int i = 0; i < 11; ++i) {
    std::string s;
    for (int k = 0; k <= i % 5; ++k) s += label("l" + std::to_string(k), std::string(static_cast<size_t>(i * 7 % 40), 'x'));
    if (i == 6) s += label("a", "unsorted");
    for (int k = 0; k < i % 3; ++k) s += sample(i + 0.5, 1000 * k - 1);
    many += ts(s);
  }
  out.emplace_back("eleven series of varied lengths", many);
  // Names out of order in the middle of the set (shard before label_4),
  // the way scrape targets' own labels often come.
  std::string scraped;
  for (int i = 0; i < 6; ++i) {
    scraped += ts(label("__name__", "m" + std::to_string(i)) + label("instance", "h:9100") + label("job", "node") +
                  label("shard", std::to_string(i)) + label("label_4", std::string(static_cast<size_t>(i * 9), 'v')) +
                  label("label_5", "x") + sample(i, i));
  }
  out.emplace_back("six series, one name out of order", scraped);
  // More names than the small sort takes, backwards, with repeats.
  std::string wide, narrow;
  for (int k = 45; k >= 0; --k) {
    const std::string l = label("n" + std::to_string(k % 40), std::string(static_cast<size_t>(k), 'a' + k % 26));
    wide += l;
    if (k % 3 == 0) narrow += l;
  }
  out.emplace_back("forty names backwards with repeats", ts(wide + sample(7, 7)) + ts(narrow + sample(8, 8)));
  return out;
}

TEST(DecodeToLumrinRequest, SameRowsAsTheFullDecoderWithCheckedFingerprints) {
  for (const auto& [name, body] : validBodies()) {
    auto decoded = lpa::protocol::decodeWriteRequest(body);
    ASSERT_TRUE(decoded.isOk()) << name;
    const auto wantRows = lpa::writesToLumrinRequest(*decoded);
    const auto& want = wantRows.request;
    auto gotRows = lpa::decodeToLumrinRequest(body);
    ASSERT_TRUE(gotRows.isOk()) << name << ": " << gotRows.error().text();
    EXPECT_EQ(gotRows->seriesSamples, wantRows.seriesSamples) << name;
    EXPECT_EQ(gotRows->seriesSamples.size(), decoded->timeseries.size()) << name;
    const auto* got = &gotRows->request;
    ASSERT_EQ(got->rows.size(), want.rows.size()) << name;
    for (size_t i = 0; i < want.rows.size(); ++i) {
      const auto& r = got->rows[i];
      EXPECT_EQ(describe(r), describe(want.rows[i])) << name << " row " << i;
      // Against the plain fingerprint over the sorted set.
      EXPECT_EQ(r.labelsHash(), lpa::fingerprintText(lpa::fingerprint(r.labels()))) << name << " row " << i;
      EXPECT_EQ(r.series->hash.data()[16], '\0');
      if (i > 0 && r.labels() == got->rows[i - 1].labels()) {
        EXPECT_EQ(r.series, got->rows[i - 1].series);
      }
    }
  }
}

TEST(DecodeToLumrinRequest, FailsWithTheFullDecodersText) {
  const std::string good = ts(pbtest::label("a", "b") + pbtest::sample(1, 1));
  const std::string bodies[] = {
      good + ts("\x00"s),                                       // tag zero in the second series
      good + ts(pbtest::msg(1, pbtest::uvar(2, 1))),             // label value as varint
      good + ts(pbtest::msg(2, "\x09\x01\x02"s)),                // sample value cut short
      good + "\x0a\x05\x0a"s,                                   // series past the end
      good + "\x0a"s + std::string(10, '\xff') + "\x01",          // length of eleven bytes
      good + ts(pbtest::msg(4, pbtest::key(3, 0) + "\x01"s)),     // histogram sum as varint
  };
  for (const auto& body : bodies) {
    auto full = lpa::protocol::decodeWriteRequest(body);
    ASSERT_FALSE(full.isOk()) << pbtest::hex(body);
    auto got = lpa::decodeToLumrinRequest(body);
    ASSERT_FALSE(got.isOk()) << pbtest::hex(body);
    EXPECT_EQ(got.error().text(), full.error().text());
  }
}

TEST(DecodeToLumrinRequest, RowsKeepTheirLabelsAfterTheRequestIsGone) {
  std::string raw = ts(pbtest::label("__name__", std::string(40, 'n')) + pbtest::sample(1, 1)) +
                    ts(pbtest::label("job", "x") + pbtest::sample(2, 2));
  std::optional<lpa::LumrinRow> kept;
  {
    auto req = lpa::decodeToLumrinRequest(raw);
    ASSERT_TRUE(req.isOk());
    kept = req->request.rows[1];
  }
  raw.assign(raw.size(), '\0');  // the rows do not refer to the bytes either
  EXPECT_EQ(describe(*kept), "6a6f62=78, " + lpa::fingerprintText(lpa::fingerprint(kept->labels())) +
                                 " 0.2000000 4611686018427387904 4611686018427387904");
}

}  // namespace
