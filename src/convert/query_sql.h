// Translation of one remote-read query into the text of one SELECT over the
// table metrics. The only place where read SQL is built.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/messages.h"

namespace lpa {

// The escaping of every name, value and pattern placed into a read
// statement, in one left-to-right pass: a backslash becomes two backslashes,
// a double quote backslash and double quote, a single quote two single
// quotes. Doubling the single quote keeps the literal closed whether the
// server reads backslashes inside literals as escapes or as plain
// characters, so no received text can end a literal early.
std::string escaper(std::string_view s);

// labels['<escaped name>']: the member `name` of the labels object, NULL
// when a row lacks it.
std::string escapeLabelName(std::string_view name);

// '<escaped text>': a single-quoted text literal.
std::string escapeLabelValue(std::string_view text);

// The statement for `q`:
//   SELECT labels, labels_hash, timestamp, value, "valueRaw" FROM metrics
//   WHERE <one condition per matcher> AND (timestamp <= end) AND
//   (timestamp >= start) ORDER BY timestamp
// A label that a series lacks reads as the empty text, as in PromQL: a NEQ
// matcher with a value, and a regular-expression matcher whose pattern
// accepts (RE) or rejects (NRE) the empty text, also select the rows
// without the label. Fails before building anything when a matcher's name
// or value holds a NUL byte ("invalid matcher: ..."), and when the pattern
// of a regular-expression matcher does not compile (see
// patternMatchesEmpty).
Result<std::string> queryToSql(const protocol::Query& q);

}  // namespace lpa
