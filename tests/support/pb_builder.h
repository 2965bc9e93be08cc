// Builds Protocol Buffers bytes by hand for tests, benchmarks and load tools,
// well-formed or deliberately broken; the one protobuf writer of the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/varint.h"

namespace pbtest {

// The append forms write into `out`, for building large messages without
// temporaries; the others return the bytes.
inline void appendKey(std::string& out, uint64_t field, int wire) {
  lpa::appendVarint(out, (field << 3) | static_cast<uint64_t>(wire));
}

// Field `f` with wire type 2 holding `payload`.
inline void appendMsg(std::string& out, uint64_t f, std::string_view payload) {
  appendKey(out, f, 2);
  lpa::appendVarint(out, payload.size());
  out.append(payload);
}

inline void appendUvar(std::string& out, uint64_t f, uint64_t v) {
  appendKey(out, f, 0);
  lpa::appendVarint(out, v);
}

inline void appendDbl(std::string& out, uint64_t f, double d) {
  char b[8];
  std::memcpy(b, &d, 8);
  appendKey(out, f, 1);
  out.append(b, 8);
}

inline std::string varint(uint64_t v) {
  std::string s;
  lpa::appendVarint(s, v);
  return s;
}

inline std::string key(uint64_t field, int wire) {
  std::string s;
  appendKey(s, field, wire);
  return s;
}

inline std::string msg(uint64_t f, std::string_view payload) {
  std::string s;
  appendMsg(s, f, payload);
  return s;
}

inline std::string uvar(uint64_t f, uint64_t v) {
  std::string s;
  appendUvar(s, f, v);
  return s;
}

inline std::string dbl(uint64_t f, double d) {
  std::string s;
  appendDbl(s, f, d);
  return s;
}

inline std::string label(std::string_view n, std::string_view v) { return msg(1, msg(1, n) + msg(2, v)); }

inline std::string sample(double v, int64_t ts) { return msg(2, dbl(1, v) + uvar(2, static_cast<uint64_t>(ts))); }

inline std::string hex(std::string_view s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string unhex(std::string_view h) {
  std::string out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

}  // namespace pbtest
