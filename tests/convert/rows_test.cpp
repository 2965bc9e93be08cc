#include "convert/rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumrin/labels_json_writer.h"
#include "protocol/codec.h"
#include "support/pb_builder.h"
#include "support/write_body.h"
#include "support/write_counts.h"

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
  a.samples = {Sample{1.5, 0}, Sample{fromBits(0x7ff0000000000002), -1},
               Sample{-0.0, std::numeric_limits<int64_t>::min()},
               Sample{fromBits(0x7ff8000000000000), std::numeric_limits<int64_t>::max()}, Sample{0.0, 1}};
  TimeSeries b;  // no labels
  b.samples = {Sample{2, 1700000000123}};
  TimeSeries c;  // no samples
  c.labels = {Label{"__name__", "empty"}};
  req.timeseries = {a, b, c};
  return req;
}

// The series of row i.
const lpa::LumrinWriteRequest::Series& seriesOf(const lpa::LumrinWriteRequest& req, size_t i) {
  for (const auto& s : req.series) {
    if (i >= s.firstRow && i < s.firstRow + s.rowCount) return s;
  }
  static const lpa::LumrinWriteRequest::Series kNone;
  ADD_FAILURE() << "row " << i << " in no series";
  return kNone;
}

void expectRows(const lpa::LumrinWriteRequest& out) {
  ASSERT_EQ(out.rows.size(), 6u);
  ASSERT_EQ(out.series.size(), 3u);
  // One label set per series, written once; a later duplicate name wins.
  EXPECT_EQ(out.json(out.series[0]), R"({"__name__":"up","job":"b"})");
  EXPECT_EQ(out.hash(out.series[0]), "c233d52555725f30");
  EXPECT_EQ(out.json(out.series[1]), "{}");
  EXPECT_EQ(out.hash(out.series[1]), "cbf29ce484222325");
  EXPECT_EQ(out.json(out.series[2]), R"({"__name__":"empty"})");
  EXPECT_EQ(out.series[0].rowCount, 5u);
  EXPECT_EQ(out.series[1].firstRow, 5u);
  EXPECT_EQ(out.series[2].rowCount, 0u);
  // Each text is followed by a NUL.
  for (const auto& s : out.series) {
    EXPECT_EQ(out.json(s).data()[s.jsonLength], '\0');
    EXPECT_EQ(out.hash(s).data()[16], '\0');
  }

  const struct {
    int64_t raw;
    int64_t ms;
  } want[] = {
      {4609434218613702656, 0},
      {9218868437227405314, -1},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {9221120237041090560, std::numeric_limits<int64_t>::max()},
      {0, 1},
      {4611686018427387904, 1700000000123},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::bit_cast<int64_t>(out.rows[i].value), want[i].raw) << i;
    EXPECT_EQ(out.rows[i].timestampMs, want[i].ms) << i;
  }
}

TEST(WritesToLumrinRequest, RowsPerSampleInOrder) {
  const WriteRequest req = sampleRequest();
  expectRows(lpa::writesToLumrinRequest(req).request);
  expectRows(lpa::decodeToLumrinRequest(lpa::testing::write::encodeWriteRequest(req)).value().request);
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

// A row as text: its series' JSON and hash, time, value bits.
std::string describe(const lpa::LumrinWriteRequest& req, size_t i) {
  const auto& s = seriesOf(req, i);
  return std::string(req.json(s)) + " " + std::string(req.hash(s)) + " " + std::to_string(req.rows[i].timestampMs) +
         " " + std::to_string(std::bit_cast<int64_t>(req.rows[i].value));
}

// The label set of decoded records as the database keeps it: sorted, of a
// repeated name the last value.
lpa::LabelSet setOf(const TimeSeries& ts) {
  lpa::LabelSet s;
  for (const auto& l : ts.labels) s.set(l.name, l.value);
  return s;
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
      {"unsorted with a repeat",
       ts(label("job", "a") + label("__name__", "up") + label("job", "b") + sample(1.5, 0) + sample(2, -1))},
      {"repeat in order", ts(label("a", "1") + label("a", "2") + sample(1, 1))},
      {"empty name", ts(label("", "") + sample(1, 1))},
      {"invalid UTF-8", ts(label("\xff", "\xc3\x28") + label("a", "1") + sample(1, 1))},
      {"with metadata", pbtest::msg(3, pbtest::uvar(1, 1)) + ts(label("b", "2") + label("a", "1") + sample(3, 3))},
      {"with exemplar", ts(label("a", "1") + sample(3, 3) + pbtest::msg(3, label("t", "x")))},
  };
  std::string many;
  for (int i = 0; i < 11; ++i) {
    std::string s;
    for (int k = 0; k <= i % 5; ++k)
      s += label(std::string("l") + std::to_string(k), std::string(static_cast<size_t>(i * 7 % 40), 'x'));
    if (i == 6) s += label("a", "unsorted");
    for (int k = 0; k < i % 3; ++k) s += sample(i + 0.5, 1000 * k - 1);
    many += ts(s);
  }
  out.emplace_back("eleven series of varied lengths", many);
  // Names out of order in the middle of the set (shard before label_4),
  // the way scrape targets' own labels often come.
  std::string scraped;
  for (int i = 0; i < 6; ++i) {
    scraped +=
        ts(label("__name__", std::string("m") + std::to_string(i)) + label("instance", "h:9100") +
           label("job", "node") + label("shard", std::to_string(i)) +
           label("label_4", std::string(static_cast<size_t>(i * 9), 'v')) + label("label_5", "x") + sample(i, i));
  }
  out.emplace_back("six series, one name out of order", scraped);
  // More names than the small sort takes, backwards, with repeats.
  std::string wide, narrow;
  for (int k = 45; k >= 0; --k) {
    const std::string l =
        label(std::string("n") + std::to_string(k % 40), std::string(static_cast<size_t>(k), 'a' + k % 26));
    wide += l;
    if (k % 3 == 0) narrow += l;
  }
  out.emplace_back("forty names backwards with repeats", ts(wide + sample(7, 7)) + ts(narrow + sample(8, 8)));
  // Long names that share their first bytes and differ at every place of
  // an eight- or four-byte word, in bytes from 0x80 on as well.
  std::string shared;
  const std::string stem = "kubernetes_io_";
  for (const size_t at : {13, 3, 7, 8, 11, 12, 0}) {
    for (const char c : {'\x01', 'a', '\x7f', '\x80', '\xfe'}) {
      std::string name = stem + stem;
      name[at] = c;
      shared += label(name, std::string(1, c));
      shared += label(name.substr(0, at + 1), "short");
    }
  }
  out.emplace_back("long names differing at every place", ts(shared + sample(9, 9)));
  // Names that are prefixes of one another around eight bytes, backwards,
  // with a repeat; the last of the body's bytes a short name (value first),
  // so that nothing can be read after it.
  out.emplace_back("prefixes around eight bytes",
                   ts(label("abcdefghi", "1") + label("abcdefgh", "2") + label("\x80", "3") + label("abc", "4") +
                      label("ab", "5") + label("abcdefgh", "6") + label("a", "7") + label("\x7f", "8") + sample(1, 1)) +
                       ts(sample(2, 2) + label("zz", "9") + pbtest::msg(1, pbtest::msg(2, "0") + pbtest::msg(1, "b"))));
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
    const auto& got = gotRows->request;
    ASSERT_EQ(got.series.size(), decoded->timeseries.size()) << name;
    ASSERT_EQ(got.rows.size(), want.rows.size()) << name;
    for (size_t i = 0; i < want.rows.size(); ++i) {
      EXPECT_EQ(describe(got, i), describe(want, i)) << name << " row " << i;
    }
    // Against the label set built independently from the records: its JSON
    // as the label-set writer makes it, and its plain fingerprint.
    for (size_t k = 0; k < got.series.size(); ++k) {
      const lpa::LabelSet set = setOf(decoded->timeseries[k]);
      std::string json;
      lpa::lumrin::appendLabelsJson(json, set);
      EXPECT_EQ(got.json(got.series[k]), json) << name << " series " << k;
      EXPECT_EQ(got.hash(got.series[k]), lpa::fingerprintText(lpa::fingerprint(set))) << name << " series " << k;
    }
  }
}

TEST(DecodeToLumrinRequest, FailsWithTheFullDecodersText) {
  const std::string good = ts(pbtest::label("a", "b") + pbtest::sample(1, 1));
  const std::string bodies[] = {
      good + ts("\x00"s),                                      // tag zero in the second series
      good + ts(pbtest::msg(1, pbtest::uvar(2, 1))),           // label value as varint
      good + ts(pbtest::msg(2, "\x09\x01\x02"s)),              // sample value cut short
      good + "\x0a\x05\x0a"s,                                  // series past the end
      good + "\x0a"s + std::string(10, '\xff') + "\x01",       // length of eleven bytes
      good + ts(pbtest::msg(4, pbtest::key(3, 0) + "\x01"s)),  // histogram sum as varint
  };
  for (const auto& body : bodies) {
    auto full = lpa::protocol::decodeWriteRequest(body);
    ASSERT_FALSE(full.isOk()) << pbtest::hex(body);
    auto got = lpa::decodeToLumrinRequest(body);
    ASSERT_FALSE(got.isOk()) << pbtest::hex(body);
    EXPECT_EQ(got.error().text(), full.error().text());
  }
}

TEST(DecodeToLumrinRequest, RowsDoNotReferToTheBytes) {
  std::string raw = ts(pbtest::label("__name__", std::string(40, 'n')) + pbtest::sample(1, 1)) +
                    ts(pbtest::label("job", "x") + pbtest::sample(2, 2));
  auto req = lpa::decodeToLumrinRequest(raw);
  ASSERT_TRUE(req.isOk());
  raw.assign(raw.size(), '\0');
  lpa::LabelSet job;
  job.set("job", "x");
  EXPECT_EQ(describe(req->request, 1),
            R"({"job":"x"} )" + lpa::fingerprintText(lpa::fingerprint(job)) + " 2 4611686018427387904");
}

// The one pass alone: the counts the admission needs, as the separate count
// gives them, and never more memory than it is allowed.
TEST(DecodeUsualWrite, CountsAsTheCountAndStaysWithinItsBytes) {
  for (const auto& [name, body] : validBodies()) {
    auto one = lpa::decodeUsualWrite(body, UINT64_MAX);
    const bool usual = name != "with metadata" && name != "with exemplar";
    ASSERT_EQ(one.has_value(), usual) << name;
    if (!one) continue;
    lpa::testing::expectCountsOfTheCount(one->rows.counts, body, name);
    EXPECT_FALSE(one->invalid) << name;
  }

  // 100,000 empty samples (200 KB decompressed, 1.6 MB as rows: eight
  // bytes per byte walked), and a series whose 300,000-byte label escapes
  // into six times its bytes: under any limit the pass stops once they take
  // more than three bytes per byte walked plus the first megabyte, however
  // much the limit would still allow; unlimited, it takes them all.
  std::string samples;
  for (int i = 0; i < 100000; ++i) samples.append("\x12\x00", 2);
  const std::string many = ts(samples);
  const std::string escaped = ts(pbtest::label("a", std::string(300000, '\x01')));
  for (const auto* body : {&many, &escaped}) {
    EXPECT_FALSE(lpa::decodeUsualWrite(*body, 1u << 20)) << body->size();
    EXPECT_FALSE(lpa::decodeUsualWrite(*body, 64u << 20)) << body->size();
    auto whole = lpa::decodeUsualWrite(*body, UINT64_MAX);
    ASSERT_TRUE(whole) << body->size();
    EXPECT_EQ(whole->rows.request.rows.size(), body == &many ? 100000u : 0u);
  }
  // A NUL is the answer only once the counts are in.
  auto nul = lpa::decodeUsualWrite(ts(pbtest::label("a", "\0"s) + pbtest::sample(1, 1)) + many, UINT64_MAX);
  ASSERT_TRUE(nul && nul->invalid);
  EXPECT_EQ(nul->rows.counts.samples, 100001u);
}

// No text value of the database can hold a NUL byte: a label name or value
// with one fails the whole request, naming the series; by either decoder.
TEST(DecodeToLumrinRequest, NulInALabelFails) {
  const std::string good = ts(pbtest::label("a", "b") + pbtest::sample(1, 1));
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {good + ts(pbtest::label("job", "x\0y"s) + pbtest::sample(1, 1)),
       "invalid label in series 1: a label name or value holds a NUL byte, which the database cannot store"},
      {ts(pbtest::label("\0"s, "v") + pbtest::sample(1, 1)),
       "invalid label in series 0: a label name or value holds a NUL byte, which the database cannot store"},
      // With a histogram: through the full decoder.
      {good + ts(pbtest::label("a", "\0"s) + pbtest::msg(4, "")),
       "invalid label in series 1: a label name or value holds a NUL byte, which the database cannot store"},
  };
  for (const auto& c : cases) {
    auto got = lpa::decodeToLumrinRequest(c.body);
    ASSERT_FALSE(got.isOk()) << pbtest::hex(c.body);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A repeated name whose earlier value held the NUL keeps only the later one.
  EXPECT_TRUE(lpa::decodeToLumrinRequest(ts(pbtest::label("a", "\0"s) + pbtest::label("a", "ok"))).isOk());
}

}  // namespace
