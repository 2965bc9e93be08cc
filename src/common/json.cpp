#include "common/json.h"

#include <array>

#include "common/utf8.h"

namespace lpa {

namespace {

// Byte classes for the JSON string escaper: 0 copy, 1 escape, 2 start of a
// multi-byte sequence (validated).
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x100; ++b) {
    if (jsonByteNeedsWork(static_cast<unsigned char>(b))) c[b] = b < 0x80 ? 1 : 2;
  }
  return c;
}
constexpr auto kClasses = makeClasses();
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

namespace detail {

// The general case of writeJsonString(): `w` is past the opening quote.
char* writeJsonStringSlow(char* w, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto put = [&w](const char* lit, size_t len) {
    std::memcpy(w, lit, len);
    w += len;
  };
  while (i < n) {
    // Eight plain bytes at a time. A short rest is checked as the last eight
    // bytes of the text: when all of them are plain, the ones before the rest
    // were copied as they are, and writing them again changes nothing.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (wordNeedsWork(word)) break;
      std::memcpy(w, &word, 8);
      w += 8;
      i += 8;
    }
    if (i < n && i + 8 > n && n >= 8) {
      uint64_t word;
      std::memcpy(&word, p + n - 8, 8);
      if (!wordNeedsWork(word)) {
        std::memcpy(w - (i + 8 - n), &word, 8);
        w += n - i;
        i = n;
      }
    }
    while (i < n && kClasses[p[i]] == 0) *w++ = s[i++];
    if (i >= n) break;
    const unsigned char b = p[i];
    if (kClasses[b] == 1) {
      switch (b) {
        case '"':
          put("\\\"", 2);
          break;
        case '\\':
          put("\\\\", 2);
          break;
        case '\n':
          put("\\n", 2);
          break;
        case '\r':
          put("\\r", 2);
          break;
        case '\t':
          put("\\t", 2);
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          put(esc, 6);
        }
      }
      ++i;
      continue;
    }
    size_t len = utf8Length(s, i);
    if (len == 0) {
      put("\\ufffd", 6);
      ++i;
    } else if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      put(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
    } else {
      put(s.data() + i, len);
      i += len;
    }
  }
  *w++ = '"';
  return w;
}

}  // namespace detail

void appendJsonString(std::string& out, std::string_view s) {
  const size_t base = out.size();
  out.resize(base + 2 + 6 * s.size());
  char* const begin = out.data() + base;
  out.resize(base + static_cast<size_t>(writeJsonString(begin, s) - begin));
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

}  // namespace lpa
