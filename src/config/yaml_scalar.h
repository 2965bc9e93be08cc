// Typing of YAML scalars by the YAML 1.1 rules: a plain scalar may be a
// null, a boolean, an integer or a floating-point number; everything else,
// and every quoted or block scalar, is text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lpa {

enum class YamlType { null, boolean, integer, floating, text };

struct YamlScalarValue {
  YamlType type = YamlType::text;
  bool boolean = false;
  // integer: the magnitude and its sign; overflow when it exceeds 64 bits
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  double floating = 0;  // floating
  std::string tag;      // short tag for messages: "!!str", "!!int", ...
};

// Types a plain scalar.
YamlScalarValue resolvePlainScalar(std::string_view s);

// Types a scalar as read: `tag` is the explicit tag (empty when none) and
// `plain` whether it was written without quotes. An explicit standard tag
// (!!str, !!int, !!bool, ...) decides the type; a value that does not fit
// its explicit tag comes back as text under that tag.
YamlScalarValue resolveScalar(std::string_view value, std::string_view tag, bool plain);

// The short form of a tag for messages: "!!str", "!!int", "!!seq", ...
std::string shortTag(std::string_view tag);
// The short tag of a resolved scalar type.
std::string tagName(YamlType t);

}  // namespace lpa
