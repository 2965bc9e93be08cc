// JSON text: the one writer of JSON string literals, for the label sets
// stored with every row and for the diagnostic pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lpa {

// True when a byte of a text cannot be copied into a JSON string literal as
// it is: below 0x20 (escaped), one of " \ (escaped) or < > & (escaped so
// that the text is safe inside HTML), or 0x80 and above (part of a
// multi-byte sequence, which is validated, or a byte that is never UTF-8,
// such as 0xC0, 0xC1 and 0xF5 to 0xFF, which becomes \ufffd). The one
// definition of these bytes; the word and vector forms below and in the
// label writer take the same ones.
constexpr bool jsonByteNeedsWork(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80;
}

namespace detail {

// True when one of the eight bytes of `w` needs work (jsonByteNeedsWork).
inline bool wordNeedsWork(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto hasByte = [](uint64_t x, uint8_t b) {
    const uint64_t y = x ^ (ones * b);
    return (y - ones) & ~y & highs;
  };
  const uint64_t below20 = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below20 | hasByte(w, '"') | hasByte(w, '\\') | hasByte(w, '<') | hasByte(w, '>') |
          hasByte(w, '&')) != 0;
}

// The 1 to 7 bytes at p as one word, some of them twice, so that the word
// needs work exactly when one of the bytes does. Reads only those bytes.
inline uint64_t shortWord(const unsigned char* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | static_cast<uint64_t>(b) << 32;
  }
  if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    const uint64_t ab = a | static_cast<uint64_t>(b) << 16;
    return ab | ab << 32;
  }
  return 0x0101010101010101ull * p[0];
}

// Copies 1 to 7 bytes in two overlapping moves.
inline void copyShort(char* w, const unsigned char* p, size_t n) {
  if (n >= 4) {
    std::memcpy(w, p, 4);
    std::memcpy(w + n - 4, p + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(w, p, 2);
    std::memcpy(w + n - 2, p + n - 2, 2);
  } else {
    *w = static_cast<char>(p[0]);
  }
}

// The general case of writeJsonString(): `w` is past the opening quote.
[[gnu::noinline]] char* writeJsonStringSlow(char* w, std::string_view s);

}  // namespace detail

// Writes the JSON string literal of `s` at `w` (room for 2 + 6 * s.size()
// bytes) and returns the end. Quotes, backslashes and control characters are
// escaped (\n, \r, \t, otherwise \u00XX), so are <, > and & (\u003c, ...) and
// U+2028 and U+2029; bytes that are not valid UTF-8 become \ufffd.
inline char* writeJsonString(char* w, std::string_view s) {
  using namespace detail;
  *w++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Label names and values are mostly short and plain: one check and one
  // copy for all of it.
  if (n == 0) {
    *w++ = '"';
    return w;
  }
  if (n < 8) {
    if (!wordNeedsWork(shortWord(p, n))) {
      copyShort(w, p, n);
      w[n] = '"';
      return w + n + 1;
    }
  } else if (n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    if (!wordNeedsWork(a) && !wordNeedsWork(b)) {
      std::memcpy(w, &a, 8);
      std::memcpy(w + n - 8, &b, 8);
      w[n] = '"';
      return w + n + 1;
    }
  }
  return detail::writeJsonStringSlow(w, s);
}

// Appends the JSON string literal of `s` to `out`.
void appendJsonString(std::string& out, std::string_view s);

// The JSON string literal of `s`.
std::string jsonString(std::string_view s);

}  // namespace lpa
