// Reading stored rows back: the labels JSON and the binary time stamps.
#include "lumrin/row_scan.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lumrin/labels_json.h"

namespace lpa::lumrin {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order in which the set yields its pairs, so comparing with a vector checks the order
// of labels as well as their contents.
Pairs pairsOf(const LabelSet& s) {
  Pairs out;
  for (const auto& [n, v] : s.pairs()) out.emplace_back(std::string(n), std::string(v));
  return out;
}

TEST(LabelsJsonTest, AcceptedTexts) {
  struct Case {
    std::string json;
    Pairs want;
  };
  const Case cases[] = {
      {"null", {}},
      {" null ", {}},
      {"{}", {}},
      {R"({"__name__":"up","job":"api"})", {{"__name__", "up"}, {"job", "api"}}},
      // As the server prints jsonb: blanks after ':' and ','.
      {R"({"job": "api", "__name__": "up"})", {{"__name__", "up"}, {"job", "api"}}},
      {R"({"a":null})", {{"a", ""}}},
      {R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {R"({"a":"1","b":"x","a":null})", {{"a", ""}, {"b", "x"}}},
      {R"({"q\"\\\/":"\n\t\u00e9\u2028\ud83d\ude00"})", {{"q\"\\/", "\n\t\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"}}},
      {R"({"nul":"a\u0000b"})", {{"nul", std::string("a\0b", 3)}}},
      {R"({"":""})", {{"", ""}}},
      // Lone surrogates read as U+FFFD; pairs and escaped backslashes stay.
      {R"({"a":"\ud800"})", {{"a", "\xef\xbf\xbd"}}},
      {R"({"a":"x\uDC00y"})", {{"a", "x\xef\xbf\xbdy"}}},
      {R"({"a":"\udbff\ud83d\ude00\ud800\u0041"})",
       {{"a",
         "\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd"
         "A"}}},
      {R"({"\ud800":"v","b":"\\ud800"})", {{"b", "\\ud800"}, {"\xef\xbf\xbd", "v"}}},
  };
  for (const auto& c : cases) {
    auto got = parseLabelsJson(c.json);
    ASSERT_TRUE(got.isOk()) << c.json << ": " << got.error().message;
    EXPECT_EQ(pairsOf(got.value()), c.want) << c.json;
  }
}

TEST(LabelsJsonTest, RejectedTexts) {
  struct Case {
    std::string json;
    std::string err;
  };
  // A wrong value type is reported with the name of its label, even after a valid member. Offsets
  // count bytes from 0: {"a":"x"} fills 0 to 8 and a blank is at 9, so the second object is
  // reported at 10. In the unclosed object, offset 8 is the end of the text.
  const Case cases[] = {
      {R"({"a":1})", "label \"a\" holds a number, not a string"},
      {R"({"a":"x","b":-2.5e3})", "label \"b\" holds a number, not a string"},
      {R"({"a":true})", "label \"a\" holds a boolean, not a string"},
      {R"({"a":["x"]})", "label \"a\" holds an array, not a string"},
      {R"({"a":{"b":"c"}})", "label \"a\" holds an object, not a string"},
      {R"("up")", "labels are a string, not a JSON object"},
      {"[]", "labels are an array, not a JSON object"},
      {"7", "labels are a number, not a JSON object"},
      {"false", "labels are a boolean, not a JSON object"},
      {"", "invalid labels JSON at offset 0: The document is empty."},
      {R"({"a":"x"} {})", "invalid labels JSON at offset 10: The document root must not be followed by other values."},
      {R"({"a":"x")", "invalid labels JSON at offset 8: Missing a comma or '}' after an object member."},
  };
  for (const auto& c : cases) {
    auto got = parseLabelsJson(c.json);
    ASSERT_FALSE(got.isOk()) << c.json;
    EXPECT_EQ(got.error().message, c.err) << c.json;
  }
}

TEST(PgTimestampTest, MicrosecondsSince2000) {
  // PostgreSQL reserves the two extreme values for infinity and -infinity, so the finite range
  // tested below runs from kMin + 1 to kMax - 1.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t micros;
    TimePoint want;
  };
  // 946684800 is the number of seconds from 1970 to 2000. Seconds round down so that the
  // nanoseconds never go negative: -1 becomes 946684799 s and 999999000 ns. The offset has to be
  // added after the division into seconds, as adding it in microseconds would overflow near kMax.
  // For kMin + 1 the remainder is 1000000 - 775807 = 224193 microseconds, hence the extra -1
  // second.
  const Case cases[] = {
      {0, {946684800, 0}},
      {-946684800000000, {0, 0}},               // the Unix epoch
      {-946684800000000 + 1500, {0, 1500000}},  // 1.5 ms after it
      {-946684800000000 - 1500, {-1, 998500000}},
      {1, {946684800, 1000}},
      {-1, {946684799, 999999000}},
      {kMax, TimePoint::zeroTime()},  // infinity
      {kMin, TimePoint::zeroTime()},  // -infinity
      // The extremes of a finite timestamptz: 294276-12-31 23:59:59.999999
      // and 4714-11-24 BC 00:00:00, far outside 64-bit nanoseconds.
      {9223371331200000000 - 1, {9224318015999, 999999000}},
      {-211813488000000000, {-210866803200, 0}},
      {kMax - 1, {9223372036854 + 946684800, 775806000}},
      {kMin + 1, {-9223372036854 + 946684800 - 1, 224193000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timePointFromPgMicros(c.micros), c.want) << c.micros;
  }
}

}  // namespace
}  // namespace lpa::lumrin
