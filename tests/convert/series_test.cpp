// Series assembly of read rows: grouping, order, values, timestamps, and the
// key text with its quoting.
#include "convert/series.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "convert/metric_string.h"

namespace lpa {
namespace {

std::shared_ptr<const SeriesLabels> series(std::vector<std::pair<std::string, std::string>> pairs) {
  auto s = std::make_shared<SeriesLabels>();
  for (const auto& [n, v] : pairs) s->labels.set(n, v);
  return s;
}

LumrinRow row(std::shared_ptr<const SeriesLabels> s, int64_t ms, double v) {
  LumrinRow r;
  r.series = std::move(s);
  r.timestamp = TimePoint::fromMillis(ms);
  r.value = v;
  r.valueRaw = std::bit_cast<int64_t>(v);
  return r;
}

std::string labelsText(const protocol::TimeSeries& ts) {
  std::string s;
  for (const auto& l : ts.labels) s += l.name + "=" + l.value + ";";
  return s;
}

TEST(MetricString, Keys) {
  const auto set = [](std::vector<std::pair<std::string, std::string>> pairs) {
    LabelSet s;
    for (const auto& [n, v] : pairs) s.set(n, v);
    return s;
  };
  EXPECT_EQ(metricString(set({{"__name__", "up"}, {"job", "api"}, {"instance", "localhost"}})),
            R"(up{instance="localhost", job="api"})");
  EXPECT_EQ(metricString(set({{"__name__", "up"}})), "up");
  EXPECT_EQ(metricString(set({{"job", "api"}})), R"({job="api"})");
  EXPECT_EQ(metricString(set({})), "{}");
  EXPECT_EQ(metricString(set({{"__name__", ""}})), "");
  // The pair texts are sorted, not the names: "a1=" sorts before "a=".
  EXPECT_EQ(metricString(set({{"a", "x"}, {"a1", "y"}})), R"({a1="y", a="x"})");
}

TEST(MetricString, QuotedValues) {
  struct Case {
    std::string value, quoted;
  };
  const std::vector<Case> cases = {
      {"plain text, with space", R"("plain text, with space")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xc3(\xe2\x82", R"("\xff\xc3(\xe2\x82")"},                       // bytes of no valid sequence, one by one
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                 // an encoded surrogate is not a character
      {"\xc0\xaf", R"("\xc0\xaf")"},                                         // overlong
      {"\xc3\xa9\xe2\x82\xac\xcc\x81", "\"\xc3\xa9\xe2\x82\xac\xcc\x81\""},  // letter, symbol, mark
      {"\xc2\xa0", R"("\u00a0")"},                                           // no-break space: a separator
      {"\xe2\x80\x8b", R"("\u200b")"},                                       // zero width space: a format character
      {"\xc2\x85", R"("\u0085")"},                                           // a C1 control
      {"\xf0\x9d\x90\x80", "\"\xf0\x9d\x90\x80\""},                          // U+1D400, a letter above U+FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                          // U+1F600, a symbol
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                               // a noncharacter above U+FFFF
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                               // a format character above U+FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuotedValue(out, c.value);
    EXPECT_EQ(out, c.quoted);
  }
}

TEST(TimePointMillis, TruncatesTowardZeroWithoutOverflow) {
  struct Case {
    TimePoint t;
    int64_t ms;
  };
  const std::vector<Case> cases = {
      {{0, 1500000}, 1},
      {{-1, 998500000}, -1},  // 1.5 ms before the epoch
      {{-1, 0}, -1000},
      {{-1, 500000}, -999},
      {{0, 999999}, 0},
      {{-1, 999999999}, 0},
      {TimePoint::zeroTime(), -62135596800000},
      {{9224318015999, 999999999}, 9224318015999999},  // the last PostgreSQL time, past the nanosecond span
      {{-210866803200, 0}, -210866803200000},          // 4714-11-24 BC
      {{INT64_MAX / 1000, 807999999}, INT64_MAX},
      {{INT64_MAX, 0}, INT64_MAX},
      {{INT64_MIN, 0}, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timePointMillis(c.t), c.ms) << c.t.seconds << "s " << c.t.nanos << "ns";
  }
  for (int64_t ms : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    EXPECT_EQ(timePointMillis(TimePoint::fromMillis(ms)), ms);
  }
}

TEST(ResponseToTimeseries, GroupsAndOrders) {
  const auto upA = series({{"__name__", "up"}, {"job", "a"}});
  const auto upAagain = series({{"__name__", "up"}, {"job", "a"}});  // equal set, another object
  const auto up = series({{"__name__", "up"}});
  const auto noName = series({{"job", "x"}});
  const auto tricky = series({{"__name__", "up{job=\"x\"}"}});  // same key as up{job="x"}
  const auto upX = series({{"__name__", "up"}, {"job", "x"}});
  const auto emptyName = series({{"__name__", ""}});

  LumrinReadResponse resp;
  resp.rows = {row(upA, 1, 1),      row(noName, 2, 2), row(upX, 3, 3),       row(up, 4, 4),     row(tricky, 5, 5),
               row(upAagain, 6, 6), row(upA, 6, 7),    row(emptyName, 7, 8), row(nullptr, 8, 9)};
  auto out = responseToTimeseries(resp);

  std::vector<std::string> got;
  for (const auto& ts : out) {
    std::string s = labelsText(ts) + " |";
    for (const auto& smp : ts.samples)
      s += std::string(" ") + std::to_string(smp.timestamp) + ":" + std::to_string(smp.value);
    got.push_back(s);
  }
  const std::vector<std::string> want = {
      "__name__=; | 7:8.000000",                     // the empty key sorts first
      "__name__=up; | 4:4.000000",                   // up
      "__name__=up;job=a; | 1:1.000000 6:6.000000",  // up{job="a"}, equal sets merged; of the two
                                                     //   samples at 6 the first read
      "__name__=up;job=x; | 3:3.000000",             // up{job="x"}: two distinct sets with this key,
      "__name__=up{job=\"x\"}; | 5:5.000000",        //   ordered by their sorted pairs
      "job=x; | 2:2.000000",                         // {job="x"}
      " | 8:9.000000",                               // {} (no labels at all)
  };
  EXPECT_EQ(got, want);
}

TEST(ResponseToTimeseries, ValuesComeFromTheRawBits) {
  LumrinRow r = row(series({{"__name__", "v"}}), 0, 2.0);
  r.valueRaw = std::bit_cast<int64_t>(1.0);  // value says 2.0, the bits say 1.0
  LumrinRow nan = r;
  nan.valueRaw = 0x7ff0000000000abcLL;  // a NaN with a payload
  nan.timestamp = TimePoint::fromMillis(1);
  LumrinRow negZero = r;
  negZero.valueRaw = std::bit_cast<int64_t>(-0.0);
  negZero.timestamp = TimePoint::fromMillis(2);
  LumrinReadResponse resp;
  resp.rows = {r, nan, negZero};
  auto out = responseToTimeseries(resp);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].samples.size(), 3u);
  EXPECT_EQ(out[0].samples[0].value, 1.0);
  EXPECT_EQ(std::bit_cast<uint64_t>(out[0].samples[1].value), 0x7ff0000000000abcULL);
  EXPECT_EQ(std::bit_cast<uint64_t>(out[0].samples[2].value), 0x8000000000000000ULL);
}

// Rows stored twice come back once: within a series, a row at the
// millisecond of the sample before it is dropped, whatever its value, and
// the first one read stays. Other series at the same time keep theirs.
TEST(ResponseToTimeseries, RepeatedTimestampsShowOnce) {
  const auto a = series({{"__name__", "a"}});
  const auto aCopy = series({{"__name__", "a"}});  // the same set in another object
  const auto b = series({{"__name__", "b"}});
  auto at = [](LumrinRow r, int32_t nanos) {
    r.timestamp.nanos += nanos;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<LumrinRow> rows;
    std::vector<std::string> want;  // per series: "ms:value ..."
  };
  const std::vector<Case> cases = {
      {"each row twice", {row(a, 1, 1), row(a, 1, 1), row(a, 2, 2), row(a, 2, 2)}, {"1:1 2:2"}},
      {"a different value: the first read stays",
       {row(a, 1, 5), row(a, 1, 6), row(a, 1, 7), row(a, 3, 8)},
       {"1:5 3:8"}},
      {"interleaved with another series at the same times",
       {row(a, 1, 1), row(b, 1, 10), row(a, 1, 2), row(b, 1, 20), row(b, 2, 30), row(a, 2, 3)},
       {"1:1 2:3", "1:10 2:30"}},
      {"the repeat in a copy of the set", {row(a, 4, 1), row(aCopy, 4, 2), row(aCopy, 5, 3)}, {"4:1 5:3"}},
      {"the same millisecond, microseconds apart", {row(a, 7, 1), at(row(a, 7, 2), 500000), row(a, 8, 3)}, {"7:1 8:3"}},
      {"before the epoch", {row(a, -3, 1), row(a, -3, 2), row(a, -2, 3)}, {"-3:1 -2:3"}},
  };
  for (const auto& c : cases) {
    LumrinReadResponse resp;
    resp.rows = c.rows;
    std::vector<std::string> got;
    for (const auto& ts : responseToTimeseries(resp)) {
      std::string s;
      for (const auto& smp : ts.samples) {
        s += std::string(s.empty() ? "" : " ") + std::to_string(smp.timestamp) + ":" +
             std::to_string(static_cast<int>(smp.value));
      }
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(ResponseToTimeseries, NoRowsNoSeries) { EXPECT_TRUE(responseToTimeseries(LumrinReadResponse{}).empty()); }

// Many distinct sets arriving interleaved, each row with its own copy of its
// set: grouping must still find every equal set.
TEST(ResponseToTimeseries, ManySeriesWithoutSharedObjects) {
  LumrinReadResponse resp;
  constexpr int kSeries = 300, kRounds = 4;
  for (int k = 0; k < kRounds; ++k) {
    for (int i = 0; i < kSeries; ++i) {
      resp.rows.push_back(row(series({{"__name__", "m"}, {"i", std::to_string(i)}}), k, i));
    }
  }
  auto out = responseToTimeseries(resp);
  ASSERT_EQ(out.size(), static_cast<size_t>(kSeries));
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_LT(out[i - 1].labels[1].value, out[i].labels[1].value);  // "m{i=\"10\"}" before "m{i=\"2\"}"
  }
  for (const auto& ts : out) {
    ASSERT_EQ(ts.samples.size(), static_cast<size_t>(kRounds));
    for (int k = 0; k < kRounds; ++k) EXPECT_EQ(ts.samples[k].timestamp, k);
  }
}

}  // namespace
}  // namespace lpa
