// The fingerprints of the series of a write request: 64-bit FNV-1a over
// each name and value followed by the byte 0xFF. The inputs of up to four
// series wait in one buffer and are hashed side by side, each written as 16
// hexadecimal digits where its series' text keeps room for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace lpa::fingerprints {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

inline uint64_t hashBytes(uint64_t h, std::string_view s) {
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
  return (h ^ 0xffu) * kPrime;
}

inline uint64_t hashRun(uint64_t h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kPrime;
  return h;
}

// FNV-1a of four byte runs at once. Each chain waits on its multiplication,
// so running four side by side keeps the multiplier busy.
inline void hash4(const unsigned char* const p[4], const size_t n[4], uint64_t out[4]) {
  const size_t m = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
  uint64_t a = kOffsetBasis, b = kOffsetBasis, c = kOffsetBasis, d = kOffsetBasis;
  for (size_t i = 0; i < m; ++i) {
    a = (a ^ p[0][i]) * kPrime;
    b = (b ^ p[1][i]) * kPrime;
    c = (c ^ p[2][i]) * kPrime;
    d = (d ^ p[3][i]) * kPrime;
  }
  out[0] = hashRun(a, p[0] + m, n[0] - m);
  out[1] = hashRun(b, p[1] + m, n[1] - m);
  out[2] = hashRun(c, p[2] + m, n[2] - m);
  out[3] = hashRun(d, p[3] + m, n[3] - m);
}

inline void writeHashText(char* s, uint64_t fp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    s[i] = kDigits[fp & 0xf];
    fp >>= 4;
  }
}

// The inputs of the series whose fingerprints are pending, and where each
// one's text goes. Its buffer grows only when the caller's limit allows.
class FingerprintBatch {
 public:
  // The bytes its buffer holds, counted against the caller's limit.
  size_t capacity() const { return room_; }

  // Room for `more` bytes of input after the pending ones: their start, or
  // null when the buffer must grow by more than `fits(bytes)` allows.
  template <class Fits>
  char* room(size_t more, Fits fits) {
    if (room_ - used_ < more) {
      const size_t bigger = std::max(2 * room_, used_ + more + 1024);
      if (!fits(bigger)) return nullptr;
      auto grown = std::make_unique_for_overwrite<char[]>(bigger);
      if (used_ > 0) std::memcpy(grown.get(), input_.get(), used_);
      input_ = std::move(grown);
      room_ = bigger;
    }
    return input_.get() + used_;
  }

  // Takes the `length` bytes written at room() as the next series' input,
  // its text to go at `text + hashAt`; hashes the four pending once full.
  void add(size_t length, char* text, size_t hashAt) {
    pending_[count_++] = Pending{used_, length, hashAt};
    used_ += length;
    if (count_ == 4) flush(text);
  }

  // Hashes what is pending, writing each text at `text + hashAt`.
  void flush(char* text) {
    uint64_t h[4];
    const auto* base = reinterpret_cast<const unsigned char*>(input_.get());
    if (count_ == 4) {
      const unsigned char* p[4];
      size_t n[4];
      for (int i = 0; i < 4; ++i) {
        p[i] = base + pending_[i].input;
        n[i] = pending_[i].length;
      }
      hash4(p, n, h);
    } else {
      for (size_t i = 0; i < count_; ++i) h[i] = hashRun(kOffsetBasis, base + pending_[i].input, pending_[i].length);
    }
    for (size_t i = 0; i < count_; ++i) writeHashText(text + pending_[i].hashAt, h[i]);
    count_ = 0;
    used_ = 0;
  }

 private:
  struct Pending {
    size_t input, length, hashAt;
  };

  std::unique_ptr<char[]> input_;
  size_t room_ = 0, used_ = 0;
  Pending pending_[4];
  size_t count_ = 0;
};

}  // namespace lpa::fingerprints
