/*
 * Decides the type of a YAML scalar from its text, its explicit tag and whether it was plain.
 * resolveScalar handles tags and passes the text to resolvePlainScalar, which tries null words,
 * boolean words, integers and floating-point numbers in that order and falls back to text. The
 * number resolvers write their output only on success, so a failed attempt leaves the caller's
 * value clean for the next one. The tag stored in the result is the short form meant for messages.
 */
#include "config/yaml_scalar.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace lpa {
namespace {

// The standard "!!" handle expands to this prefix, so "!!int" arrives as the prefix plus "int";
// shortTag turns it back.
constexpr std::string_view kStdPrefix = "tag:yaml.org,2002:";

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base used here, so parseDigits rejects the character.
  return 99;
}

// Digits of the given base with underscores ignored; at least one digit
// unless `allowEmpty`. Sets overflow when the value exceeds 64 bits.
bool parseDigits(std::string_view s, unsigned base, bool allowEmpty, YamlScalarValue& out) {
  uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    const int d = digitValue(c);
    if (d >= static_cast<int>(base)) return false;
    any = true;
    // Asks whether v * base + d would pass 64 bits without computing it. In base 10 with v at
    // 1844674407370955161, a digit 5 still fits and gives the maximum, while 6 overflows.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) {
      // The loop goes on after an overflow, so a bad digit further along still makes the text no
      // number at all.
      out.overflow = true;
    } else {
      v = v * base + static_cast<uint64_t>(d);
    }
  }
  if (!any && !allowEmpty) return false;
  out.magnitude = out.overflow ? 0 : v;
  return true;
}

// Integers: [-+]? then 0b..., 0x..., 0o..., 0 followed by octal digits, 0,
// or a decimal number that does not start with 0; underscores are ignored.
bool resolveInteger(std::string_view s, YamlScalarValue& out) {
  YamlScalarValue r;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    r.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  bool ok = false;
  // "0x1F" gives 31; "0x" alone has no digits and is refused.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x' || s[1] == 'o')) {
    const unsigned base = s[1] == 'b' ? 2 : s[1] == 'x' ? 16 : 8;
    ok = parseDigits(s.substr(2), base, false, r);
  } else if (s[0] == '0') {
    // The leading zero is cut off, so "0" leaves an empty rest, which has to be allowed. "017"
    // gives 15, while "08" fails here and ends up as text.
    ok = parseDigits(s.substr(1), 8, true, r);
  } else if (s[0] >= '1' && s[0] <= '9') {
    ok = parseDigits(s, 10, false, r);
  }
  if (!ok) return false;
  r.type = YamlType::integer;
  // "-0" becomes plain zero, so a negative sign implies a nonzero or overflowing value.
  if (r.magnitude == 0 && !r.overflow) r.negative = false;
  out = r;
  return true;
}

// Floating-point numbers: [-+]? digits with an optional fraction or a
// fraction alone, an optional exponent, at least a point or an exponent;
// .inf and .nan in their three spellings. Underscores in digits are ignored.
bool resolveFloating(std::string_view s, YamlScalarValue& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (isOneOf(body, {".inf", ".Inf", ".INF"})) {
    out = {};
    out.type = YamlType::floating;
    out.floating = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Compared with the whole text, not the part after the sign, so "-.nan" is not a number while
  // "-.inf" is.
  if (isOneOf(s, {".nan", ".NaN", ".NAN"})) {
    out = {};
    out.type = YamlType::floating;
    out.floating = std::nan("");
    return true;
  }
  std::size_t i = 0;
  bool digits = false;
  bool pointOrExp = false;
  // Collects the number without its sign and underscores for strtod: "1_000.5" becomes "1000.5".
  std::string clean;
  auto takeDigits = [&](bool underscores) {
    bool any = false;
    while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || (underscores && body[i] == '_'))) {
      if (body[i] != '_') {
        clean.push_back(body[i]);
        any = true;
      }
      ++i;
    }
    return any;
  };
  // An underscore may follow a digit but not open the number, so "_1.5" is text.
  if (i < body.size() && body[i] >= '0' && body[i] <= '9') digits = takeDigits(true);
  if (i < body.size() && body[i] == '.') {
    clean.push_back('.');
    ++i;
    pointOrExp = true;
    // takeDigits has to stand on the left: with the operands swapped, "1.5" would skip the call,
    // leave the 5 unread and be refused.
    digits = takeDigits(true) || digits;
  }
  if (!digits) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) clean.push_back(body[i++]);
    // An exponent needs at least one digit and takes no underscores, so "1e" and "1e1_0" are text.
    if (!takeDigits(false)) return false;
    pointOrExp = true;
  }
  // Digits alone do not make a floating-point number; this is where "08" is turned down after
  // failing as an integer.
  if (i != body.size() || !pointOrExp) return false;
  out = {};
  out.type = YamlType::floating;
  const double v = std::strtod(clean.c_str(), nullptr);
  out.floating = negative ? -v : v;
  return true;
}

}  // namespace

std::string tagName(YamlType t) {
  switch (t) {
    case YamlType::null:
      return "!!null";
    case YamlType::boolean:
      return "!!bool";
    case YamlType::integer:
      return "!!int";
    case YamlType::floating:
      return "!!float";
    case YamlType::text:
      break;
  }
  return "!!str";
}

std::string shortTag(std::string_view tag) {
  // substr clamps its length, so a tag shorter than the prefix simply compares unequal.
  if (tag.substr(0, kStdPrefix.size()) == kStdPrefix) return "!!" + std::string(tag.substr(kStdPrefix.size()));
  return std::string(tag);
}

YamlScalarValue resolvePlainScalar(std::string_view s) {
  YamlScalarValue r;
  // The empty text counts as null, which is how a key with nothing after its colon reads.
  if (isOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    r.type = YamlType::null;
  } else if (isOneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"})) {
    r.type = YamlType::boolean;
    r.boolean = true;
  } else if (isOneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"})) {
    r.type = YamlType::boolean;
  } else if (!resolveInteger(s, r) && !resolveFloating(s, r)) {
    r = {};
    r.type = YamlType::text;
  }
  r.tag = tagName(r.type);
  return r;
}

YamlScalarValue resolveScalar(std::string_view value, std::string_view tag, bool plain) {
  if (tag.empty()) {
    if (plain) return resolvePlainScalar(value);
    // A quoted or block scalar without a tag keeps the default type, text, even if it spells a
    // number.
    YamlScalarValue r;
    r.tag = tagName(r.type);
    return r;
  }
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    YamlScalarValue r;
    r.tag = "!!str";
    return r;
  }
  static const std::array<std::pair<std::string_view, YamlType>, 4> kTyped = {{
      {"tag:yaml.org,2002:null", YamlType::null},
      {"tag:yaml.org,2002:bool", YamlType::boolean},
      {"tag:yaml.org,2002:int", YamlType::integer},
      {"tag:yaml.org,2002:float", YamlType::floating},
  }};
  for (const auto& [name, type] : kTyped) {
    if (tag != name) continue;
    // The text is typed as if it were plain even when quoted, so !!int "5" is the integer 5.
    YamlScalarValue r = resolvePlainScalar(value);
    if (type == YamlType::floating && r.type == YamlType::integer) {
      // "!!float 3" resolves as an integer, so magnitude and sign are saved before the reset and
      // become 3.0.
      const double m = static_cast<double>(r.magnitude);
      const bool negative = r.negative;
      r = {};
      r.type = YamlType::floating;
      r.floating = negative ? -m : m;
    }
    // "!!int abc" comes back as text but still carries "!!int", so a message can name the tag that
    // was asked for.
    if (r.type != type) r = {};
    r.tag = shortTag(tag);
    return r;
  }
  // Any other tag: typed by how the scalar is written, named by its tag.
  YamlScalarValue r = plain ? resolvePlainScalar(value) : YamlScalarValue{};
  r.tag = shortTag(tag);
  return r;
}

}  // namespace lpa
