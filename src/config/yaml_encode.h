// Writing YAML scalars: plain when the text reads back unchanged as a plain
// scalar, otherwise double-quoted with escapes.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace lpa {

// True when `s` written plain after "key: " reads back as the same text.
bool yamlPlainSafe(std::string_view s);

// The scalar for a text value; an error when the text is not valid UTF-8,
// which YAML cannot carry.
Result<std::string> yamlTextScalar(std::string_view s);

}  // namespace lpa
