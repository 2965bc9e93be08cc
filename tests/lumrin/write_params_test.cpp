#include "lumrin/write_params.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lumrin/labels_json_writer.h"
#include "lumrin/timestamp_text.h"
#include "support/write_rows.h"

namespace lpa::lumrin {
namespace {

const std::vector<Oid> kTableTypes = {114, 25, 1184, 701, 20};  // json, text, timestamptz, float8, int8

std::string json(std::vector<std::pair<std::string, std::string>> pairs) {
  LabelSet ls;
  for (auto& [n, v] : pairs) ls.set(n, v);
  std::string out;
  appendLabelsJson(out, ls);
  return out;
}

TEST(LabelsJson, Escaping) {
  struct Case {
    std::string value;
    std::string want;  // the encoded value string
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // é € 😀 copied
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},
      // Longer texts, with the byte to escape at every place of a word.
      {"0123456789abcdef", R"("0123456789abcdef")"},
      {"0123456789abcde\"", R"("0123456789abcde\"")"},
      {"01234567<9abcdef&", R"("01234567\u003c9abcdef\u0026")"},
      {"0123456\x1f"
       "89abcdef\\",
       R"("0123456\u001f89abcdef\\")"},
      {"abcdefg\xc3\xa9hijklmn>", "\"abcdefg\xc3\xa9hijklmn\\u003e\""},
      {"abcdefgh\xffijklmnop", R"("abcdefgh\ufffdijklmnop")"},
      {"\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f ~~~~~~~ ", "\"\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f ~~~~~~~ \""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json({{"k", c.value}}), "{\"k\":" + c.want + "}") << "value bytes: " << c.value;
  }
}

// Long texts go eight bytes at a time: every byte value, at every place of
// the word, must come out as it does on its own.
TEST(LabelsJson, WordScanAgreesWithByteScan) {
  auto inner = [](const std::string& v) {
    std::string j = json({{"k", v}});
    return j.substr(6, j.size() - 8);  // strip {"k":" and "}
  };
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string alone = inner(one);
    for (size_t len = 1; len <= 17; ++len) {
      for (size_t pos = 0; pos < len; ++pos) {
        std::string v(len, 'a');
        v[pos] = static_cast<char>(b);
        ASSERT_EQ(inner(v), std::string(pos, 'a') + alone + std::string(len - 1 - pos, 'a'))
            << "byte " << b << " at " << pos << " of " << len;
      }
    }
  }
}

// The copy path for plain labels: the run check says plain exactly when
// the escaper would copy every byte, whatever the byte and wherever it
// stands (in a 16-byte block or in the rest, in a name or a value), and
// then the copies write what the escaper writes.
TEST(LabelsJson, PlainRunTakesExactlyWhatTheEscaperCopies) {
  auto check = [](const std::vector<LabelSet::Pair>& pairs, const std::string& what) {
    std::string run;
    for (const auto& [n, v] : pairs) run.append(n).append(1, '\xff').append(v).append(1, '\xff');
    const size_t len = run.size();
    run.append(kPlainCopySlack, '?');
    std::string escaped(labelsJsonRoom(pairs), '\0');
    escaped.resize(static_cast<size_t>(writeLabelsJson(escaped.data(), pairs) - escaped.data()));
    std::string copied = "{";
    for (const auto& [n, v] : pairs) copied += "\"" + std::string(n) + "\":\"" + std::string(v) + "\",";
    if (!pairs.empty()) copied.pop_back();
    copied += "}";
    const bool plain = plainLabelsRun(run.data(), len, pairs.size());
    ASSERT_EQ(plain, escaped == copied) << what;
    if (!plain) return;
    std::string out(copied.size() + kPlainCopySlack, '\0');
    out.resize(static_cast<size_t>(writePlainLabelsJson(out.data(), pairs, run.data()) - out.data()));
    ASSERT_EQ(out, escaped) << what;
  };
  check({}, "no labels");
  for (int b = 0; b < 256; ++b) {
    for (const size_t len : {1, 15, 16, 17, 31, 32, 33, 40}) {
      for (const size_t pos : {size_t{0}, len / 2, len - 1}) {
        std::string odd(len, 'a');
        odd[pos] = static_cast<char>(b);
        const std::string other(len, 'n');
        const std::string what =
            "byte " + std::to_string(b) + " at " + std::to_string(pos) + " of " + std::to_string(len);
        check({{"__name__", "up"}, {"job", odd}}, what + " in a value");
        check({{odd, other}, {"zz", "x"}}, what + " in a name");
      }
    }
  }
}

TEST(LabelsJson, MembersInByteOrderAndEmptySet) {
  EXPECT_EQ(json({}), "{}");
  EXPECT_EQ(json({{"job", "node"}, {"__name__", "up"}, {"Z", "1"}, {"a<", "x"}}),
            R"({"Z":"1","__name__":"up","a\u003c":"x","job":"node"})");
  // Every byte at its longest: six bytes out for one in.
  std::string worst, want;
  for (int k = 0; k < 40; ++k) {
    worst += k % 2 ? "\xff" : "\x01";
    want += k % 2 ? "\\ufffd" : "\\u0001";
  }
  EXPECT_EQ(json({{worst, worst}}), "{\"" + want + "\":\"" + want + "\"}");
  // Names are escaped the same way as values.
  EXPECT_EQ(json({{"a\"\xff", ""}}), R"({"a\"\ufffd":""})");
}

TEST(TimestampText, Table) {
  struct Case {
    TimePoint t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {TimePoint::fromMillis(0), "1970-01-01 00:00:00.000+00"},
      {TimePoint::fromMillis(-1), "1969-12-31 23:59:59.999+00"},
      {TimePoint::fromMillis(1700000000123), "2023-11-14 22:13:20.123+00"},
      {TimePoint{951782400, 999999999}, "2000-02-29 00:00:00.999+00"},  // truncated, not rounded
      {TimePoint::zeroTime(), "0001-01-01 00:00:00.000+00"},
      {TimePoint{TimePoint::zeroTime().seconds - 1, 0}, "0001-12-31 23:59:59.000+00 BC"},  // year 0
      {TimePoint{-62198755200, 0}, "0002-01-01 00:00:00.000+00 BC"},                       // year -1
      {TimePoint{253402300800, 0}, "10000-01-01 00:00:00.000+00"},
      {TimePoint::fromMillis(std::numeric_limits<int64_t>::max()), "292278994-08-17 07:12:55.807+00"},
      {TimePoint::fromMillis(std::numeric_limits<int64_t>::min()), "292275056-05-16 16:47:04.192+00 BC"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendTimestampText(out, c.t);
    EXPECT_EQ(out, "x" + c.want) << c.t.seconds << "s " << c.t.nanos << "ns";
  }
}

TEST(WriteParamPlan, FormatsFromDeclaredTypes) {
  auto p = planWriteParams(kTableTypes);
  ASSERT_TRUE(p.isOk());
  // json and text take their text as their binary form, with its length;
  // the timestamptz goes as text.
  EXPECT_EQ(p->formats, (std::array<int, 5>{1, 1, 0, 1, 1}));

  // Text-typed value columns get text; numbers keep binary; jsonb's binary
  // form is not its text.
  auto q = planWriteParams({3802, 1043, 25, 1700, 25});
  ASSERT_TRUE(q.isOk());
  EXPECT_EQ(q->formats, (std::array<int, 5>{0, 1, 1, 0, 0}));

  for (const auto& types : {std::vector<Oid>{114, 25, 1184, 701}, std::vector<Oid>{114, 25, 1184, 701, 20, 20}}) {
    auto bad = planWriteParams(types);
    ASSERT_FALSE(bad.isOk());
    EXPECT_EQ(bad.error().message, "error building query write_statement: mismatched param and argument count");
  }
}

struct BatchFixture : ::testing::Test {
  std::shared_ptr<const SeriesLabels> series(std::vector<std::pair<std::string, std::string>> pairs, std::string hash) {
    auto s = std::make_shared<SeriesLabels>();
    for (auto& [n, v] : pairs) s->labels.set(n, v);
    s->hash = std::move(hash);
    return s;
  }
  void add(std::shared_ptr<const SeriesLabels> s, int64_t ms, double v) {
    rows.push_back(LumrinRow{std::move(s), TimePoint::fromMillis(ms), v, std::bit_cast<int64_t>(v)});
  }
  // The request of the rows added so far.
  const LumrinWriteRequest& request() {
    req = testing::writeRequestOf(rows);
    return req;
  }
  struct Row {
    std::string args[5];
    const char* ptr[5];
  };
  Row row(const WriteBatchParams& p, size_t i) {
    Row r;
    int len[5];
    p.row(i, r.ptr, len);
    for (int k = 0; k < 5; ++k) r.args[k].assign(r.ptr[k], len[k]);
    return r;
  }
  std::vector<LumrinRow> rows;
  LumrinWriteRequest req;
};

std::string be64(uint64_t u) {
  std::string s(8, '\0');
  for (int k = 0; k < 8; ++k) s[k] = static_cast<char>(u >> (56 - 8 * k));
  return s;
}

TEST_F(BatchFixture, EncodesEveryRowAndSharesSeriesJson) {
  auto a = series({{"__name__", "up"}, {"job", "a\"b"}}, "7bfed62635f64858");
  auto b = series({}, "cbf29ce484222325");
  const double nanPayload = std::bit_cast<double>(uint64_t{0x7ff0000000000002});
  add(a, 0, 1.5);
  add(a, -1, -0.0);
  add(b, 1000, nanPayload);
  add(a, 2000, std::numeric_limits<double>::infinity());  // series comes back later

  WriteBatchParams p;
  ASSERT_TRUE(p.build(kTableTypes, request()).isOk());
  ASSERT_EQ(p.rows(), 4u);
  // The JSON and the fingerprint in the binary form of json and text, which
  // is their text: sent with their lengths.
  EXPECT_EQ(std::vector<int>(p.formats(), p.formats() + 5), (std::vector<int>{1, 1, 0, 1, 1}));

  auto r0 = row(p, 0), r1 = row(p, 1), r2 = row(p, 2), r3 = row(p, 3);
  EXPECT_EQ(r0.args[0], R"({"__name__":"up","job":"a\"b"})");
  EXPECT_EQ(r0.args[1], "7bfed62635f64858");
  EXPECT_EQ(r0.args[2], "1970-01-01 00:00:00.000+00");
  EXPECT_EQ(r0.args[3], be64(0x3ff8000000000000));
  EXPECT_EQ(r0.args[4], be64(0x3ff8000000000000));
  EXPECT_EQ(r1.args[2], "1969-12-31 23:59:59.999+00");
  EXPECT_EQ(r1.args[3], be64(0x8000000000000000));
  EXPECT_EQ(r1.args[4], be64(0x8000000000000000));
  EXPECT_EQ(r2.args[0], "{}");
  EXPECT_EQ(r2.args[3], be64(0x7ff0000000000002));  // the NaN's exact payload
  EXPECT_EQ(r2.args[4], be64(0x7ff0000000000002));
  // One JSON and fingerprint text per series, the request's own.
  EXPECT_EQ(r0.ptr[0], r1.ptr[0]);
  EXPECT_EQ(r3.args[0], r0.args[0]);
  EXPECT_NE(r0.ptr[0], r2.ptr[0]);
  EXPECT_EQ(r0.ptr[0], req.text.data());
  EXPECT_EQ(r0.ptr[1], req.text.data() + r0.args[0].size() + 1);
  // The client library reads text parameters up to a NUL byte.
  for (const auto* r : {&r0, &r2, &r3}) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r->ptr[k][r->args[k].size()], '\0') << "arg " << k;
  }
}

TEST_F(BatchFixture, RowsOfOneScrapeShareTheTimestampText) {
  auto a = series({{"a", "1"}}, "h1");
  auto b = series({{"b", "2"}}, "h2");
  add(a, 5000, 1);
  add(b, 5000, 2);
  add(a, 5001, 3);
  WriteBatchParams p;
  ASSERT_TRUE(p.build(kTableTypes, request()).isOk());
  auto r0 = row(p, 0), r1 = row(p, 1), r2 = row(p, 2);
  EXPECT_EQ(r0.args[2], "1970-01-01 00:00:05.000+00");
  EXPECT_EQ(r0.ptr[2], r1.ptr[2]);
  EXPECT_EQ(r2.args[2], "1970-01-01 00:00:05.001+00");
  EXPECT_EQ(r1.args[3], be64(0x4000000000000000));
}

// The same object encodes batch after batch; nothing of an earlier batch may
// leak into a later one, even when a series record sits at the same address.
TEST_F(BatchFixture, ReusedForTheNextBatch) {
  auto s = std::make_shared<SeriesLabels>();
  s->labels.set("job", "a");
  s->hash = "h";
  add(s, 0, 1);
  WriteBatchParams p;
  ASSERT_TRUE(p.build(kTableTypes, request()).isOk());
  EXPECT_EQ(row(p, 0).args[0], R"({"job":"a"})");
  p.reset(1 << 20);

  s->labels.set("job", "b");
  const LumrinWriteRequest next = testing::writeRequestOf(
      {LumrinRow{s, TimePoint::fromMillis(7), 2, 0}, LumrinRow{s, TimePoint::fromMillis(7), 3, 0}});
  ASSERT_TRUE(p.build(kTableTypes, next).isOk());
  ASSERT_EQ(p.rows(), 2u);
  EXPECT_EQ(row(p, 0).args[0], R"({"job":"b"})");
  EXPECT_EQ(row(p, 1).args[2], "1970-01-01 00:00:00.007+00");

  p.reset(0);  // gives the buffers back
  EXPECT_EQ(p.bufferBytes(), 0u);
  ASSERT_TRUE(p.build(kTableTypes, next).isOk());
  EXPECT_EQ(row(p, 1).args[0], R"({"job":"b"})");
}

TEST_F(BatchFixture, StepwiseEncodingMatchesWhole) {
  auto a = series({{"a", "1"}}, "h1");
  auto b = series({{"b", "2"}}, "h2");
  for (int k = 0; k < 10; ++k) add(k % 3 ? a : b, k / 2, k);
  WriteBatchParams whole, steps;
  ASSERT_TRUE(whole.build(kTableTypes, request()).isOk());
  ASSERT_TRUE(steps.start(kTableTypes, request()).isOk());
  EXPECT_TRUE(steps.infallible());
  for (size_t end : {1u, 4u, 4u, 7u, 100u}) {
    ASSERT_TRUE(steps.encodeUpTo(end).isOk());
    EXPECT_EQ(steps.encoded(), std::min<size_t>(end, 10));
  }
  for (size_t i = 0; i < 10; ++i) {
    auto x = row(whole, i), y = row(steps, i);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(x.args[k], y.args[k]) << "row " << i << " arg " << k;
  }
  // Integer columns for the value can refuse a row: encoded in full first.
  WriteBatchParams narrow;
  ASSERT_TRUE(narrow.start({114, 25, 1184, 23, 20}, request()).isOk());
  EXPECT_FALSE(narrow.infallible());
}

// Room is guessed from the first series; later, larger ones make the buffer
// grow while rows are being sent.
TEST_F(BatchFixture, LaterSeriesLargerThanTheFirstStillEncodeWhole) {
  auto small = series({{"a", "1"}}, "h1");
  add(small, 0, 0);
  std::vector<std::string> want;
  for (int k = 1; k < 40; ++k) {
    const std::string big(static_cast<size_t>(k) * 400, static_cast<char>('a' + k % 26));
    add(series({{"a", big}, {"b", "<"}}, "h"), k, k);
    want.push_back(R"({"a":")" + big + R"(","b":"\u003c"})");
  }
  WriteBatchParams p;
  ASSERT_TRUE(p.start(kTableTypes, request()).isOk());
  std::vector<std::string> sent;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(p.encodeUpTo(i + 1).isOk());
    sent.push_back(row(p, i).args[0]);  // taken as the client library takes it
  }
  EXPECT_EQ(sent[0], R"({"a":"1"})");
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], want[i - 1]) << "row " << i;
  EXPECT_EQ(row(p, 39).args[0], want[38]);
  EXPECT_EQ(row(p, 39).args[2], "1970-01-01 00:00:00.039+00");
}

TEST_F(BatchFixture, EmptyRequest) {
  WriteBatchParams p;
  ASSERT_TRUE(p.build(kTableTypes, request()).isOk());
  EXPECT_EQ(p.rows(), 0u);
}

TEST_F(BatchFixture, OtherDeclaredTypes) {
  auto s = series({{"a", "b"}}, "h");
  add(s, 0, 42.0);
  add(s, 0, std::nan(""));
  WriteBatchParams p;
  // numeric value, text raw value: both as decimal text.
  ASSERT_TRUE(p.build({114, 25, 1184, 1700, 25}, request()).isOk());
  EXPECT_EQ(row(p, 0).args[3], "42");
  EXPECT_EQ(row(p, 0).args[4], std::to_string(std::bit_cast<int64_t>(42.0)));
  EXPECT_EQ(row(p, 1).args[3], "NaN");

  // An int4 column for the value: 42 fits, NaN does not.
  WriteBatchParams q;
  auto st = q.build({114, 25, 1184, 23, 20}, request());
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message,
            "error building query write_statement: failed to encode args[3]: value is not a whole number in the "
            "range of int4");
  rows.pop_back();
  ASSERT_TRUE(q.build({114, 25, 1184, 23, 20}, request()).isOk());
  EXPECT_EQ(row(q, 0).args[3], std::string("\0\0\0\x2a", 4));

  // The raw bits of 42.0 do not fit an int4 either.
  auto st4 = q.build({114, 25, 1184, 701, 23}, request());
  ASSERT_FALSE(st4.isOk());
  EXPECT_NE(st4.error().message.find("failed to encode args[4]"), std::string::npos);
}

}  // namespace
}  // namespace lpa::lumrin
