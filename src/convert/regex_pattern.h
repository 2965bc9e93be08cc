// Compiling the patterns of regular-expression label matchers, with RE2
// syntax and RE2's default options.
#pragma once

#include <string_view>

#include "common/error.h"

namespace lpa {

// Compiles `pattern` and tells whether it matches the empty text (an
// unanchored search in a text of length zero finds a match). A pattern that
// does not compile gives the error
//   error parsing regexp: <reason>: `<part>`
// where <reason> is one of the fixed reason texts and <part> the piece of the
// pattern at which parsing failed (the whole pattern for "missing closing )"
// and "unexpected )"); a part longer than 1 KiB is quoted by its first KiB
// (never cut inside a character) followed by "...".
Result<bool> patternMatchesEmpty(std::string_view pattern);

}  // namespace lpa
