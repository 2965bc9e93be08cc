// Quoting a value for a message, so that any bytes show unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace lpa {

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8 ("a\"b" -> "\"a\\\"b\"").
std::string quoteText(std::string_view s);

}  // namespace lpa
