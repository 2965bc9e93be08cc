// Base-128 varints as the protocol-buffer wire format writes them: seven bits
// per byte, least significant group first, the high bit set on every byte
// but the last. The one reader and the one writer of the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lpa {

enum class VarintStatus { ok, truncated, overflow };

// Reads a varint of at most ten bytes from [p, end) and advances p past it.
// Bits beyond the 64th in the tenth byte are dropped. A varint whose tenth
// byte still has the high bit set is `overflow`; one cut off by `end` is
// `truncated` (p is then left anywhere within the range).
inline VarintStatus readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  if (p < end && *p < 0x80) [[likely]] {
    v = *p++;
    return VarintStatus::ok;
  }
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return VarintStatus::overflow;
    if (p >= end) return VarintStatus::truncated;
    const uint8_t b = *p++;
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  v = x;
  return VarintStatus::ok;
}

// The number of bytes writeVarint() takes for v: 1 to 10.
constexpr size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes v at p, which has room for varintSize(v) bytes; returns the end.
inline char* writeVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline void appendVarint(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, static_cast<size_t>(writeVarint(buf, v) - buf));
}

}  // namespace lpa
