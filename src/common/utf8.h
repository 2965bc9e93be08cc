// UTF-8 sequence decoding, shared by every writer that must tell valid text
// from arbitrary bytes (log quoting, JSON, YAML, Go-style quoting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lpa {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII),
// with its code point in `cp`; 0 for a byte that starts no valid sequence
// (overlong forms, surrogates and values beyond U+10FFFF included).
inline std::size_t utf8Sequence(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the valid UTF-8 sequence that starts at s[i], 0 when none does.
inline std::size_t utf8Length(std::string_view s, std::size_t i) {
  uint32_t cp;
  return utf8Sequence(s, i, cp);
}

}  // namespace lpa
