/*
 * Builds the statement left to right in one string: a fixed column list, one parenthesised
 * condition per matcher, the two time bounds and the sort order. Names, values and patterns pass
 * through the same escaping routine on their way into the text, and only the time bounds are
 * written as bare numbers. All matchers are checked for NUL bytes before any SQL is written, while
 * a pattern is compiled only when its matcher's turn comes, so a failure there discards the text
 * begun.
 */
#include "convert/query_sql.h"

#include <charconv>
#include <cstdint>

#include "convert/regex_pattern.h"

namespace lpa {
namespace {

// Copies unescaped stretches whole and stops only at the three special characters. For a'b the
// stop at index 1 appends a, then two quotes, and sets run to 2; the final append adds b.
void appendEscaped(std::string& out, std::string_view s) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '"' && c != '\'') continue;
    out.append(s.substr(run, i - run));
    out.push_back(c == '\'' ? '\'' : '\\');
    out.push_back(c);
    run = i + 1;
  }
  out.append(s.substr(run));
}

void appendLabelName(std::string& out, std::string_view name) {
  out.append("labels['");
  appendEscaped(out, name);
  out.append("']");
}

void appendLabelValue(std::string& out, std::string_view text) {
  out.push_back('\'');
  appendEscaped(out, text);
  out.push_back('\'');
}

// The longest int64_t takes 20 characters with its sign, so the buffer always suffices and the
// error code needs no check.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

constexpr std::string_view kSelect = "SELECT labels, labels_hash, timestamp, value, \"valueRaw\" FROM metrics WHERE ";
constexpr std::string_view kOrder = " ORDER BY timestamp";

}  // namespace

std::string escaper(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  appendEscaped(out, s);
  return out;
}

std::string escapeLabelName(std::string_view name) {
  std::string out;
  appendLabelName(out, name);
  return out;
}

std::string escapeLabelValue(std::string_view text) {
  std::string out;
  appendLabelValue(out, text);
  return out;
}

Result<std::string> queryToSql(const protocol::Query& q) {
  using Type = protocol::LabelMatcher::Type;
  // A pass of its own, so a NUL byte in a late matcher is reported ahead of a bad pattern in an
  // earlier one. The position in the message counts from 1.
  for (size_t i = 0; i < q.matchers.size(); ++i) {
    const auto& m = q.matchers[i];
    const char* part = m.name.find('\0') != std::string::npos    ? "name"
                       : m.value.find('\0') != std::string::npos ? "value"
                                                                 : nullptr;
    if (part) {
      return Error("invalid matcher: the label " + std::string(part) + " of matcher " + std::to_string(i + 1) +
                   " holds a NUL byte, which no query can carry");
    }
  }
  std::string sql;
  sql.reserve(kSelect.size() + kOrder.size() + 64 + 48 * q.matchers.size());
  sql.append(kSelect);
  std::string pattern;
  for (const auto& m : q.matchers) {
    switch (m.type) {
      case Type::eq:
      case Type::neq: {
        sql.push_back('(');
        appendLabelName(sql, m.name);
        if (m.value.empty()) {
          sql.append(m.type == Type::eq ? " IS NULL)" : " IS NOT NULL)");
        } else if (m.type == Type::eq) {
          sql.append(" = ");
          appendLabelValue(sql, m.value);
          sql.push_back(')');
        } else {
          // An absent label reads as the empty text, which differs from
          // the non-empty value: such a series is selected.
          sql.append(" != ");
          appendLabelValue(sql, m.value);
          sql.append(" OR ");
          appendLabelName(sql, m.name);
          sql.append(" IS NULL)");
        }
        break;
      }
      case Type::re:
      case Type::nre: {
        // The compiled text and the text sent are the same, parentheses included, so an error may
        // quote them. An empty value becomes (), which still compiles.
        pattern.clear();
        pattern.push_back('(');
        pattern.append(m.value);
        pattern.push_back(')');
        auto empty = patternMatchesEmpty(pattern);
        if (!empty) return empty.error();
        // An absent label counts as the empty text: the row is selected
        // exactly when the matcher accepts the empty text.
        const bool orNull = (m.type == Type::re) == *empty;
        // With a* the empty text matches, so RE adds the IS NULL branch and NRE does not; with a+
        // it is the reverse.
        sql.push_back('(');
        appendLabelName(sql, m.name);
        sql.append(m.type == Type::re ? " ~ " : " !~ ");
        appendLabelValue(sql, pattern);
        if (orNull) {
          sql.append(" OR ");
          appendLabelName(sql, m.name);
          sql.append(" IS NULL");
        }
        sql.push_back(')');
        break;
      }
      default:
        // Continues the for loop, thereby skipping the AND below, which would otherwise follow no
        // condition.
        continue;  // any other type adds no condition
    }
    // The time bounds always come next, so this AND is never left dangling, and a query without
    // matchers still has a valid WHERE.
    sql.append(" AND ");
  }
  sql.append("(timestamp <= ");
  appendInt(sql, q.endTimestampMs);
  sql.append(") AND (timestamp >= ");
  appendInt(sql, q.startTimestampMs);
  sql.push_back(')');
  sql.append(kOrder);
  return sql;
}

}  // namespace lpa
