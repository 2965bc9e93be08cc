// A pointer-walking reader over the bytes of one encoded message, with the
// decoder's failure texts. Offsets and overflow checks follow the arithmetic
// of signed 64-bit positions relative to the start of the message, so that
// every malformed input fails with the same text whatever its size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/varint.h"

namespace lpa::protocol::wire {

inline constexpr char kIntOverflow[] = "proto: integer overflow";
inline constexpr char kUnexpectedEOF[] = "unexpected EOF";
inline constexpr char kNegativeLength[] = "proto: negative length found during unmarshaling";
inline constexpr char kUnexpectedEndOfGroup[] = "proto: unexpected end of group";

enum WireType : int { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Where a failure's text goes; the first failure ends decoding.
struct Failure {
  std::string text;

  bool set(const char* t) {
    text = t;
    return false;
  }
  template <class... A>
  bool format(const char* fmt, A... args) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, args...);
    text = buf;
    return false;
  }
};

struct Key {
  int32_t field;
  int wire;
  const uint8_t* start;  // first byte of the key, for skipping
};

class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end, Failure& f) : begin_(begin), p_(begin), end_(end), f_(f) {}

  bool more() const { return p_ < end_; }
  const uint8_t* pos() const { return p_; }
  const uint8_t* end() const { return end_; }
  void seek(const uint8_t* p) { p_ = p; }
  Failure& failure() const { return f_; }

  // A varint of at most ten bytes.
  bool varint(uint64_t& v) { return status(readVarint(p_, end_, v)); }

  bool fixed64(uint64_t& v) {
    if (end_ - p_ < 8) return f_.set(kUnexpectedEOF);
    std::memcpy(&v, p_, 8);  // little-endian host
    p_ += 8;
    return true;
  }

  bool fixedDouble(double& d) {
    uint64_t v;
    if (!fixed64(v)) return false;
    std::memcpy(&d, &v, 8);
    return true;
  }

  // The length prefix of a length-delimited value; `sub` is set to the end of
  // the value, which lies within this message.
  bool length(const uint8_t*& sub) {
    uint64_t raw;
    if (!varint(raw)) return false;
    if (raw <= static_cast<uint64_t>(end_ - p_)) {
      sub = p_ + raw;
      return true;
    }
    return badLength(raw, p_ - begin_);
  }

  bool string(std::string& s) {
    const uint8_t* sub;
    if (!length(sub)) return false;
    s.assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(sub - p_));
    p_ = sub;
    return true;
  }

  // Reads a key and rejects end-group keys and field numbers below 1.
  bool key(Key& k, const char* message) {
    k.start = p_;
    uint64_t w;
    if (!varint(w)) return false;
    k.field = static_cast<int32_t>(static_cast<uint32_t>(w >> 3));
    k.wire = static_cast<int>(w & 7);
    if (k.wire == kEndGroup) return f_.format("proto: %s: wiretype end group for non-group", message);
    if (k.field <= 0) return f_.format("proto: %s: illegal tag %d (wire type %d)", message, k.field, k.wire);
    return true;
  }

  bool wrongWire(const Key& k, const char* field) {
    return f_.format("proto: wrong wireType = %d for field %s", k.wire, field);
  }

  // Skips the unknown field whose key starts at k.start, groups included.
  bool skip(const Key& k) {
    const int64_t base = k.start - begin_;
    const int64_t avail = end_ - k.start;
    const uint8_t* q = k.start;
    int64_t i = 0;  // relative to the key
    int depth = 0;
    while (i < avail) {
      uint64_t w;
      p_ = q + i;
      if (!varint(w)) return false;
      i = p_ - q;
      const int wt = static_cast<int>(w & 7);
      switch (wt) {
        case kVarint: {
          const uint8_t* c = q + i;
          uint64_t ignored;
          if (!status(readVarint(c, end_, ignored))) return false;
          i = c - q;
          break;
        }
        case kFixed64:
          i += 8;
          break;
        case kBytes: {
          const uint8_t* c = q + i;
          uint64_t raw;
          if (!status(readVarint(c, end_, raw))) return false;
          i = c - q;
          if (static_cast<int64_t>(raw) < 0) return f_.set(kNegativeLength);
          i = static_cast<int64_t>(static_cast<uint64_t>(i) + raw);
          break;
        }
        case kStartGroup:
          ++depth;
          break;
        case kEndGroup:
          if (depth == 0) return f_.set(kUnexpectedEndOfGroup);
          --depth;
          break;
        case kFixed32:
          i += 4;
          break;
        default:
          return f_.format("proto: illegal wireType %d", wt);
      }
      if (i < 0) return f_.set(kNegativeLength);
      if (depth == 0) {
        if (static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(i)) < 0) {
          return f_.set(kNegativeLength);
        }
        if (i > avail) return f_.set(kUnexpectedEOF);
        p_ = q + i;
        return true;
      }
    }
    return f_.set(kUnexpectedEOF);
  }

 private:
  bool status(VarintStatus s) {
    if (s == VarintStatus::ok) [[likely]]
      return true;
    return f_.set(s == VarintStatus::overflow ? kIntOverflow : kUnexpectedEOF);
  }

  bool badLength(uint64_t raw, int64_t offset) {
    if (static_cast<int64_t>(raw) < 0) return f_.set(kNegativeLength);
    if (static_cast<int64_t>(static_cast<uint64_t>(offset) + raw) < 0) return f_.set(kNegativeLength);
    return f_.set(kUnexpectedEOF);
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  Failure& f_;
};

}  // namespace lpa::protocol::wire
