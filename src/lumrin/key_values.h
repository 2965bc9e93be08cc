// The keys of a connection string and of the layers beneath it, as one map
// from key to value, and the small readings of their values: the one
// look-up, trimming, comma-separated lists, integers.
#pragma once

#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lpa::lumrin {

using KeyMap = std::map<std::string, std::string>;

// The value of `key`, or the empty text when it is not set.
inline std::string keyValue(const KeyMap& keys, const std::string& key) {
  auto it = keys.find(key);
  return it == keys.end() ? std::string() : it->second;
}

inline std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "a,b,,c" gives a, b, the empty text, c; the empty text gives one empty item.
inline std::vector<std::string> splitList(std::string_view s, char sep = ',') {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// A whole decimal integer of type T, an optional leading '+' allowed.
template <class T>
std::optional<T> parseInteger(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace lpa::lumrin
