// Encoding of the read response. Sizes are computed first, then everything is
// written into one buffer of exactly that size.
#include <cstring>

#include "common/varint.h"
#include "protocol/codec.h"

namespace lpa::protocol {
namespace {

// Key byte, length and payload of a length-delimited field of `n` bytes.
constexpr size_t fieldSize(size_t n) { return 1 + varintSize(n) + n; }

// Zero values are left out: empty strings, timestamp 0, and a value that
// compares equal to zero (-0.0 too); a NaN is written.
size_t labelSize(const Label& l) {
  return (l.name.empty() ? 0 : fieldSize(l.name.size())) + (l.value.empty() ? 0 : fieldSize(l.value.size()));
}

size_t sampleSize(const Sample& s) {
  return (s.value != 0 ? 9 : 0) + (s.timestamp != 0 ? 1 + varintSize(static_cast<uint64_t>(s.timestamp)) : 0);
}

size_t seriesSize(const TimeSeries& ts) {
  size_t n = 0;
  for (const auto& l : ts.labels) n += fieldSize(labelSize(l));
  for (const auto& s : ts.samples) n += fieldSize(sampleSize(s));
  return n;
}

class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* pos() const { return p_; }

  void byte(uint8_t b) { *p_++ = static_cast<char>(b); }
  void varint(uint64_t v) { p_ = writeVarint(p_, v); }
  void head(uint8_t key, size_t len) {
    byte(key);
    varint(len);
  }
  void bytes(uint8_t key, const std::string& s) {
    if (s.empty()) return;
    head(key, s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void sample(const Sample& s) {
    if (s.value != 0) {
      byte(0x09);
      std::memcpy(p_, &s.value, 8);  // little-endian host
      p_ += 8;
    }
    if (s.timestamp != 0) {
      byte(0x10);
      varint(static_cast<uint64_t>(s.timestamp));
    }
  }

 private:
  char* p_;
};

}  // namespace

Result<std::string> encodeReadResponse(const ReadResponse& resp) {
  // Pass 1: the size of every series and of every result.
  std::vector<size_t> sizes;  // per series, then per result, in write order
  size_t total = 0;
  for (const auto& qr : resp.results) {
    size_t resultSize = 0;
    for (const auto& ts : qr.timeseries) {
      const size_t n = seriesSize(ts);
      sizes.push_back(n);
      resultSize += fieldSize(n);
    }
    sizes.push_back(resultSize);
    total += fieldSize(resultSize);
  }
  if (total > kMaxCompressInput) {
    return Error("read response of " + std::to_string(total) + " bytes is too large to compress");
  }

  // Pass 2: write.
  std::string out(total, '\0');
  Writer w(out.data());
  size_t next = 0;
  for (const auto& qr : resp.results) {
    // The result's size follows its series' sizes.
    const size_t first = next;
    next += qr.timeseries.size();
    w.head(0x0a, sizes[next++]);
    size_t i = first;
    for (const auto& ts : qr.timeseries) {
      w.head(0x0a, sizes[i++]);
      for (const auto& l : ts.labels) {
        w.head(0x0a, labelSize(l));
        w.bytes(0x0a, l.name);
        w.bytes(0x12, l.value);
      }
      for (const auto& s : ts.samples) {
        w.head(0x12, sampleSize(s));
        w.sample(s);
      }
    }
  }
  if (w.pos() != out.data() + out.size()) return Error("read response encoding size mismatch");
  return out;
}

}  // namespace lpa::protocol
