// The text of a label set that orders the series of a read answer, in the
// notation Prometheus prints series in: name{a="x", b="y"}.
#pragma once

#include <string>
#include <string_view>

#include "common/labels.h"

namespace lpa {

// Appends `value` in double quotes: a double quote and a backslash are
// preceded by a backslash; \a \b \f \n \r \t \v stand for their control
// characters; any other character below U+0020, U+007F and every byte that
// starts no valid UTF-8 sequence become \x and two lower-case hex digits;
// letters, marks, numbers, punctuation, symbols (by Unicode general
// category) and the space are copied; any other character becomes \u and
// four hex digits, or \U and eight above U+FFFF.
void appendQuotedValue(std::string& out, std::string_view value);

// The key of a label set: the value of __name__ (unquoted), followed by the
// other labels as name="value" pairs, sorted as texts in byte order and
// joined with ", " inside braces. Only __name__: the name alone; the empty
// set: "{}".
std::string metricString(const LabelSet& labels);

}  // namespace lpa
