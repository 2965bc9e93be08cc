// Translation of remote-read queries into statement text, byte for byte,
// and the compile errors of matcher patterns.
#include "convert/query_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/regex_pattern.h"

namespace lpa {
namespace {

using protocol::LabelMatcher;
using protocol::Query;
using T = LabelMatcher::Type;

// Statements are compared byte for byte, so the column list, its order, the quoting of valueRaw
// and every space here must match what queryToSql writes.
constexpr const char* kHead = "SELECT labels, labels_hash, timestamp, value, \"valueRaw\" FROM metrics WHERE ";
constexpr const char* kTail = " ORDER BY timestamp";

// The defaults give the bounds at the end of most expected texts: end 2000 becomes "timestamp <=
// 2000" and start 1000 becomes "timestamp >= 1000".
Query query(std::vector<LabelMatcher> ms, int64_t start = 1000, int64_t end = 2000) {
  Query q;
  q.startTimestampMs = start;
  q.endTimestampMs = end;
  q.matchers = std::move(ms);
  return q;
}

// Conditions follow the order of the matchers, and the two time bounds come last. Where a missing
// label, taken as the empty string, would satisfy the matcher, "OR ... IS NULL" is added so that
// rows without the label are kept. So RE gets it when its pattern can match empty and NRE when it
// cannot: ".*" adds it to RE, "api.*" adds it to NRE.
TEST(QueryToSql, StatementText) {
  struct Case {
    const char* name;
    Query q;
    std::string where;  // between the WHERE and the ORDER BY
  };
  // Expected texts pass through C++ escaping as well as SQL escaping. The pattern a\.b is written
  // "a\\.b" in the matcher. The statement holds two backslashes, which the expected literal has to
  // spell as four.
  const std::vector<Case> cases = {
      {"worked example",
       query(
           {{T::eq, "__name__", "up"}, {T::re, "job", "api.*"}, {T::neq, "env", ""}, {T::nre, "instance", ".*:9090"}}),
       "(labels['__name__'] = 'up') AND (labels['job'] ~ '(api.*)') AND (labels['env'] IS NOT NULL) AND "
       "(labels['instance'] !~ '(.*:9090)' OR labels['instance'] IS NULL) AND (timestamp <= 2000) AND "
       "(timestamp >= 1000)"},
      {"no matchers: the time bounds alone, end first", query({}), "(timestamp <= 2000) AND (timestamp >= 1000)"},
      {"EQ and NEQ with empty values test presence only", query({{T::eq, "a", ""}, {T::neq, "b", ""}}),
       "(labels['a'] IS NULL) AND (labels['b'] IS NOT NULL) AND (timestamp <= 2000) AND (timestamp >= 1000)"},
      {"NEQ with a value also selects rows without the label", query({{T::neq, "a", "x"}}),
       "(labels['a'] != 'x' OR labels['a'] IS NULL) AND (timestamp <= 2000) AND (timestamp >= 1000)"},
      {"RE of the empty value compiles () and matches empty", query({{T::re, "a", ""}}),
       "(labels['a'] ~ '()' OR labels['a'] IS NULL) AND (timestamp <= 2000) AND (timestamp >= 1000)"},
      {"RE .* matches empty, NRE api.* does not", query({{T::re, "a", ".*"}, {T::nre, "b", "api.*"}}),
       "(labels['a'] ~ '(.*)' OR labels['a'] IS NULL) AND (labels['b'] !~ '(api.*)' OR labels['b'] IS NULL) AND "
       "(timestamp <= 2000) AND (timestamp >= 1000)"},
      {"NRE .* is the plain test", query({{T::nre, "a", ".*"}}),
       "(labels['a'] !~ '(.*)') AND (timestamp <= 2000) AND (timestamp >= 1000)"},
      {"a search that can match empty anywhere counts as matching empty", query({{T::re, "a", "x|"}}),
       "(labels['a'] ~ '(x|)' OR labels['a'] IS NULL) AND (timestamp <= 2000) AND (timestamp >= 1000)"},
      {"the value's parentheses combine with the added pair", query({{T::re, "a", "a)|(b"}}),
       "(labels['a'] ~ '(a)|(b)') AND (timestamp <= 2000) AND (timestamp >= 1000)"},
      {"unknown matcher types add no condition",
       query({{static_cast<T>(4), "a", "x"}, {static_cast<T>(-1), "b", "y"}, {T::eq, "c", "z"}}),
       "(labels['c'] = 'z') AND (timestamp <= 2000) AND (timestamp >= 1000)"},
      {"negative and extreme bounds, start after end passed on", query({}, -5, INT64_MIN),
       "(timestamp <= -9223372036854775808) AND (timestamp >= -5)"},
      // Single quotes are doubled; backslashes and double quotes get a
      // backslash, once, in names, values and patterns alike.
      {"quotes and backslashes in names and values",
       query({{T::eq, "a'b", "it's"}, {T::neq, "q\"", "c:\\x"}, {T::re, "r", "a\\.b"}}),
       "(labels['a''b'] = 'it''s') AND (labels['q\\\"'] != 'c:\\\\x' OR labels['q\\\"'] IS NULL) AND (labels['r'] ~ "
       "'(a\\\\.b)') AND "
       "(timestamp <= 2000) AND (timestamp >= 1000)"},
      {"a value that tries to close the literal stays inside it",
       query({{T::eq, "job", "x'); DROP TABLE metrics; --"}, {T::eq, "k", "\\'"}, {T::eq, "t", "end\\"}}),
       "(labels['job'] = 'x''); DROP TABLE metrics; --') AND (labels['k'] = '\\\\''') AND "
       "(labels['t'] = 'end\\\\') AND (timestamp <= 2000) AND (timestamp >= 1000)"},
  };
  for (const auto& c : cases) {
    auto sql = queryToSql(c.q);
    // The result must hold a statement before it is dereferenced below. The error text is only
    // evaluated when the assertion fails, so a successful result is never asked for its error.
    ASSERT_TRUE(sql.isOk()) << c.name << ": " << sql.error().message;
    // The sum compiles because where is a std::string; two plain character pointers could not be
    // added.
    EXPECT_EQ(*sql, kHead + c.where + kTail) << c.name;
  }
}

TEST(QueryToSql, EscapingBuildersAreSinglePass) {
  // Raw strings show the real bytes: the backslash and the double quote each gain a backslash,
  // while the single quote is doubled.
  EXPECT_EQ(escaper(R"(a\b"c'd)"), R"(a\\b\"c''d)");
  // Two backslashes and two single quotes become four of each. A pass that ran over its own output
  // would keep doubling them.
  EXPECT_EQ(escaper("\\\\''"), "\\\\\\\\''''");  // nothing inserted is examined again
  // Bytes from 0x80 up are copied unchanged, so UTF-8 text survives.
  EXPECT_EQ(escaper("h\xc3\xa9llo"), "h\xc3\xa9llo");
  EXPECT_EQ(escapeLabelName("a'b"), "labels['a''b']");
  EXPECT_EQ(escapeLabelValue(""), "''");
  // Of the three closing quotes, two are the doubled quote of the value and the last one ends the
  // literal.
  EXPECT_EQ(escapeLabelValue("x'"), "'x'''");
}

TEST(QueryToSql, NulByteInAMatcherFailsBeforeAnyText) {
  using namespace std::string_literals;
  struct Case {
    LabelMatcher bad;
    std::string text;
  };
  // The s suffix keeps the length of each literal. Without it the text would end at the NUL,
  // "a\0b" would become the valid name "a", and the case would test nothing.
  const std::vector<Case> cases = {
      {{T::eq, "a\0b"s, "x"},
       "invalid matcher: the label name of matcher 2 holds a NUL byte, which no query can carry"},
      {{T::neq, "a", "x\0"s},
       "invalid matcher: the label value of matcher 2 holds a NUL byte, which no query can carry"},
      {{T::re, "a", "\0"s}, "invalid matcher: the label value of matcher 2 holds a NUL byte, which no query can carry"},
      // Checked before the pattern compiles.
      {{T::nre, "a", "(\0"s},
       "invalid matcher: the label value of matcher 2 holds a NUL byte, which no query can carry"},
  };
  for (const auto& c : cases) {
    // The bad matcher stands second, behind a valid one, which shows that the message counts
    // matchers from one.
    auto sql = queryToSql(query({{T::eq, "ok", "y"}, c.bad}));
    ASSERT_FALSE(sql.isOk()) << c.text;
    EXPECT_EQ(sql.error().message, c.text);
  }
}

TEST(QueryToSql, BadPatternFailsTheWholeQuery) {
  // Valid matchers first; the invalid one last.
  auto sql = queryToSql(query({{T::eq, "a", "x"}, {T::re, "b", "ok"}, {T::nre, "c", "a\\"}}));
  ASSERT_FALSE(sql.isOk());
  // The value is a single letter and a backslash. Once wrapped, that backslash escapes the added
  // parenthesis, so the group is reported as unclosed rather than the backslash as trailing.
  EXPECT_EQ(sql.error().message, "error parsing regexp: missing closing ): `(a\\)`");
}

// Every reason RE2 can report for a parenthesised pattern, with its part.
TEST(RegexPattern, CompileErrorTexts) {
  struct Case {
    std::string value;  // the matcher value; the pattern is "(" + value + ")"
    std::string text;
  };
  // Most messages quote just the offending part, but a missing parenthesis quotes the whole
  // wrapped pattern. In the long cases the limit is 1024 bytes: "(" and 1022 letters make 1023,
  // and the two-byte character would straddle the limit, so it is dropped whole. With 1023 letters
  // the quote fills the limit exactly. The literal after \xff is split because b is a hex digit
  // and would otherwise join the escape.
  const std::vector<Case> cases = {
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"[[:foo:]]", "error parsing regexp: invalid character class range: `[:foo:]`"},
      {"\\pX", "error parsing regexp: invalid character class range: `\\pX`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"(?P<a-b>x)", "error parsing regexp: invalid named capture: `(?P<a-b>`"},
      {"(?<a>x)", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"a{2,1}", "error parsing regexp: invalid repeat count: `{2,1}`"},
      {"a\xff"
       "b",
       "error parsing regexp: invalid UTF-8: `\xff"
       "b)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a)`"},
      {"a\\", "error parsing regexp: missing closing ): `(a\\)`"},
      {"(x", "error parsing regexp: missing closing ): `((x)`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a))(", "error parsing regexp: unexpected ): `(a))()`"},
      {"\\pL{1000}", "error parsing regexp: expression too large: `(\\pL{1000})`"},
      // A long pattern is quoted by its first KiB, not cut inside a character.
      {std::string(1022, 'x') + "\xc3\xa9(",
       "error parsing regexp: missing closing ): `(" + std::string(1022, 'x') + "...`"},
      {std::string(1023, 'x') + "(", "error parsing regexp: missing closing ): `(" + std::string(1023, 'x') + "...`"},
  };
  for (const auto& c : cases) {
    // Wrapped by hand here, in the same form that queryToSql puts into its statements.
    auto r = patternMatchesEmpty("(" + c.value + ")");
    ASSERT_FALSE(r.isOk()) << c.value;
    EXPECT_EQ(r.error().message, c.text) << c.value;
  }
  // A pattern that is not wrapped in parentheses can also end in a backslash.
  auto trailing = patternMatchesEmpty("a\\");
  ASSERT_FALSE(trailing.isOk());
  // Nothing is left to quote after the backslash, hence the empty pair of backquotes.
  EXPECT_EQ(trailing.error().message, "error parsing regexp: trailing backslash at end of expression: ``");
}

// This answer decides whether queryToSql adds the IS NULL branch, so a wrong one would silently
// gain or lose the rows that lack the label.
TEST(RegexPattern, MatchesEmpty) {
  struct Case {
    const char* pattern;
    bool empty;
  };
  // "(^$)" is true because both anchors hold at the same spot in an empty text. "(\b)" is false
  // because a word boundary needs a word character on one side. "(a)|(b)" is what the value
  // "a)|(b" becomes after wrapping.
  for (const Case& c : std::vector<Case>{{"()", true},
                                         {"(.*)", true},
                                         {"(a?)", true},
                                         {"(^$)", true},
                                         {"(a|)", true},
                                         {"(api.*)", false},
                                         {"(.+)", false},
                                         {"(\\b)", false},
                                         {"(a)|(b)", false}}) {
    auto r = patternMatchesEmpty(c.pattern);
    ASSERT_TRUE(r.isOk()) << c.pattern << ": " << r.error().message;
    EXPECT_EQ(*r, c.empty) << c.pattern;
  }
}

}  // namespace
}  // namespace lpa
