// One pass from the bytes of a WriteRequest to a WriteBatch. It recognises
// only the encoding that senders use (one-byte keys, labels and samples only)
// and gives up on anything else, leaving the full decoder to give the same
// records or the error; so it never needs failure texts of its own. Every
// check it makes is one the full decoder makes the same way, and it accepts
// nothing that decoder rejects.
#include "protocol/write_fast.h"

#include <algorithm>
#include <cstring>

#include "common/varint.h"

namespace lpa::protocol {
namespace {

// At most ten bytes, as the full decoder reads them.
inline bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  return readVarint(p, end, v) == VarintStatus::ok;
}

// A length prefix whose value lies within [p, end); `sub` is its end.
inline bool length(const uint8_t*& p, const uint8_t* end, const uint8_t*& sub) {
  uint64_t n;
  if (!varint(p, end, n)) return false;
  if (n > static_cast<uint64_t>(end - p)) return false;
  sub = p + n;
  return true;
}

// Room for writing a little past the end of the label bytes.
constexpr size_t kSlack = 64;

class Decoder {
 public:
  Decoder(std::string_view data, WriteBatch& b)
      : begin_(reinterpret_cast<const uint8_t*>(data.data())), end_(begin_ + data.size()), b_(b) {
    // The label bytes never exceed the message: each label costs at least
    // two bytes of framing more than its name and value, we add two.
    b_.bytes = std::make_unique_for_overwrite<char[]>(data.size() + kSlack);
    base_ = out_ = b_.bytes.get();
  }

  bool run() {
    size_t series = 0;
    for (const uint8_t* p = begin_; p < end_;) {
      const uint8_t* sub;
      if (*p++ != 0x0a || !length(p, end_, sub)) return false;
      p = sub;
      ++series;
    }
    b_.series.reserve(series);
    const size_t bytes = static_cast<size_t>(end_ - begin_);
    bool sized = false;
    for (const uint8_t* p = begin_; p < end_;) {
      const uint8_t* sub = end_;
      ++p;  // the key; key and length were checked above
      length(p, end_, sub);
      if (!timeSeries(p, sub)) return false;
      p = sub;
      if (!sized) {
        // Series of one request mostly look alike: size the lists after the
        // first, within what the bytes can hold.
        sized = true;
        const auto& s = b_.series.front();
        b_.labels.reserve(std::min(std::max<size_t>(s.labelCount, 1) * series, bytes / 8 + 1));
        b_.samples.reserve(std::min(std::max<size_t>(s.sampleCount, 1) * series, bytes / 16 + 1));
      }
    }
    return true;
  }

 private:
  // Copies n bytes; short strings go in fixed-size moves, which may read past
  // the string (within the message) and write past it (within the slack).
  void copy(char* dst, const uint8_t* src, size_t n) {
    if (n <= 64 && end_ - src >= 64) {
      std::memcpy(dst, src, 32);
      if (n > 32) std::memcpy(dst + 32, src + 32, 32);
    } else if (n != 0) {
      std::memcpy(dst, src, n);
    }
  }

  bool timeSeries(const uint8_t* p, const uint8_t* end) {
    WriteBatch::Series s;
    s.firstLabel = b_.labels.size();
    s.firstByte = static_cast<size_t>(out_ - base_);
    s.firstSample = b_.samples.size();
    while (p < end) {
      const uint8_t k = *p++;
      const uint8_t* sub;
      if ((k != 0x0a && k != 0x12) || !length(p, end, sub)) return false;
      if (!(k == 0x0a ? label(p, sub) : sample(p, sub))) return false;
      p = sub;
    }
    s.labelCount = b_.labels.size() - s.firstLabel;
    s.byteCount = static_cast<size_t>(out_ - base_) - s.firstByte;
    s.sampleCount = b_.samples.size() - s.firstSample;
    b_.series.push_back(s);
    return true;
  }

  // Name and value in either order; of repeats the last holds.
  bool label(const uint8_t* p, const uint8_t* end) {
    const uint8_t* name = p;
    const uint8_t* value = p;
    size_t nameLen = 0, valueLen = 0;
    while (p < end) {
      const uint8_t k = *p++;
      const uint8_t* sub;
      if ((k != 0x0a && k != 0x12) || !length(p, end, sub)) return false;
      if (k == 0x0a) {
        name = p;
        nameLen = static_cast<size_t>(sub - p);
      } else {
        value = p;
        valueLen = static_cast<size_t>(sub - p);
      }
      p = sub;
    }
    char* n = out_;
    copy(n, name, nameLen);
    n[nameLen] = '\xff';
    char* v = n + nameLen + 1;
    copy(v, value, valueLen);
    v[valueLen] = '\xff';
    out_ = v + valueLen + 1;
    b_.labels.emplace_back(std::string_view(n, nameLen), std::string_view(v, valueLen));
    return true;
  }

  // Value and time stamp in either order; of repeats the last holds.
  bool sample(const uint8_t* p, const uint8_t* end) {
    Sample s;
    if (end - p >= 11 && p[0] == 0x09 && p[9] == 0x10) {
      const uint8_t* q = p + 10;
      uint64_t ts;
      if (varint(q, end, ts) && q == end) {
        std::memcpy(&s.value, p + 1, 8);
        s.timestamp = static_cast<int64_t>(ts);
        b_.samples.push_back(s);
        return true;
      }
    }
    while (p < end) {
      const uint8_t k = *p++;
      if (k == 0x09) {
        if (end - p < 8) return false;
        std::memcpy(&s.value, p, 8);
        p += 8;
      } else if (k == 0x10) {
        uint64_t v;
        if (!varint(p, end, v)) return false;
        s.timestamp = static_cast<int64_t>(v);
      } else {
        return false;
      }
    }
    b_.samples.push_back(s);
    return true;
  }

  const uint8_t* begin_;
  const uint8_t* end_;
  WriteBatch& b_;
  char* base_;
  char* out_;
};

}  // namespace

std::optional<WriteBatch> decodeWriteBatch(std::string_view data) {
  WriteBatch b;
  if (!Decoder(data, b).run()) return std::nullopt;
  return b;
}

WriteBatch toWriteBatch(const WriteRequest& req) {
  WriteBatch b;
  size_t bytes = 0, labels = 0, samples = 0;
  for (const auto& ts : req.timeseries) {
    labels += ts.labels.size();
    samples += ts.samples.size();
    for (const auto& l : ts.labels) bytes += l.name.size() + l.value.size() + 2;
  }
  b.bytes = std::make_unique_for_overwrite<char[]>(bytes + 1);
  b.labels.reserve(labels);
  b.samples.reserve(samples);
  b.series.reserve(req.timeseries.size());
  char* out = b.bytes.get();
  for (const auto& ts : req.timeseries) {
    WriteBatch::Series s;
    s.firstLabel = b.labels.size();
    s.firstByte = static_cast<size_t>(out - b.bytes.get());
    s.firstSample = b.samples.size();
    for (const auto& l : ts.labels) {
      char* n = out;
      std::memcpy(n, l.name.data(), l.name.size());
      n[l.name.size()] = '\xff';
      char* v = n + l.name.size() + 1;
      std::memcpy(v, l.value.data(), l.value.size());
      v[l.value.size()] = '\xff';
      out = v + l.value.size() + 1;
      b.labels.emplace_back(std::string_view(n, l.name.size()), std::string_view(v, l.value.size()));
    }
    b.samples.insert(b.samples.end(), ts.samples.begin(), ts.samples.end());
    s.labelCount = ts.labels.size();
    s.byteCount = static_cast<size_t>(out - b.bytes.get()) - s.firstByte;
    s.sampleCount = ts.samples.size();
    b.series.push_back(s);
  }
  return b;
}

}  // namespace lpa::protocol
