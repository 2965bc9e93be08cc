// Reading the configuration file, with the failure texts the operator sees.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace lpa {

// The whole file. A failure reads "<op> <name>: <reason>", for example
// "open /no/such: no such file or directory" or "read /etc: is a directory".
Result<std::string> readWholeFile(const std::string& fileName);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8 ("a\"b" -> "\"a\\\"b\"").
std::string quoteText(std::string_view s);

}  // namespace lpa
