// One pass over the bytes of a WriteRequest in the encoding that senders use
// (one-byte keys, labels and samples only), handing each series, label and
// sample to a visitor as it is read. It gives up on anything else, leaving
// the full decoder to give the records or the error; so it never needs
// failure texts of its own. Every check it makes is one the full decoder
// makes the same way, and it accepts nothing that decoder rejects.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/varint.h"
#include "protocol/write_size.h"

namespace lpa::protocol {

namespace walk_detail {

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

}  // namespace walk_detail

// The number of series (field 1) of the message, or -1 when its top level
// holds anything else or is malformed.
inline int64_t countSeries(std::string_view data) {
  using namespace walk_detail;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* end = p + data.size();
  int64_t n = 0;
  while (p < end) {
    const uint8_t* sub;
    if (*p++ != 0x0a || !length(p, end, sub)) return -1;
    p = sub;
    ++n;
  }
  return n;
}

// Walks `data`, whose top level countSeries() accepted, calling on `v`:
//   v.beginSeries();
//   v.label(name, value);            // views into `data`, in the order received
//   v.sample(timestampMs, value);
//   v.endSeries();
// Of a label's or sample's repeated fields the last holds. Gives false at
// the first thing outside the usual encoding, or after a series once the
// visitor's stopped() (when it has one) says so; the visitor has then seen
// a part of the message, which the caller throws away.
//
// Counts what it walks into `counts` as countWriteRequest() would: for a
// message it walks to the end, the same figures.
template <class Visitor>
bool walkWriteRequest(std::string_view data, Visitor& v, WriteCounts& counts) {
  using namespace walk_detail;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* const end = p + data.size();
  uint64_t labels = 0, labelBytes = 0, samples = 0;
  while (p < end) {
    const uint8_t* send = end;
    ++p;  // the key, checked by countSeries()
    length(p, end, send);
    ++counts.series;
    v.beginSeries();
    while (p < send) {
      const uint8_t k = *p++;
      const uint8_t* sub;
      if ((k != 0x0a && k != 0x12) || !length(p, send, sub)) return false;
      if (k == 0x0a) {
        ++labels;
        labelBytes += static_cast<uint64_t>(sub - p);
        // Name and value in either order.
        const uint8_t* name = p;
        const uint8_t* value = p;
        size_t nameLen = 0, valueLen = 0;
        while (p < sub) {
          const uint8_t lk = *p++;
          const uint8_t* f;
          if ((lk != 0x0a && lk != 0x12) || !length(p, sub, f)) return false;
          if (lk == 0x0a) {
            name = p;
            nameLen = static_cast<size_t>(f - p);
          } else {
            value = p;
            valueLen = static_cast<size_t>(f - p);
          }
          p = f;
        }
        v.label(std::string_view(reinterpret_cast<const char*>(name), nameLen),
                std::string_view(reinterpret_cast<const char*>(value), valueLen));
      } else {
        ++samples;
        if constexpr (requires { v.at(data.data()); }) {
          // A visitor that follows the walk may also stop it within a series.
          if (v.stopped()) return false;
          v.at(reinterpret_cast<const char*>(p));
        }
        double value = 0;
        int64_t ts = 0;
        if (sub - p >= 11 && p[0] == 0x09 && p[9] == 0x10) {
          // The usual order: value, then time stamp.
          const uint8_t* q = p + 10;
          uint64_t t;
          if (varint(q, sub, t) && q == sub) {
            std::memcpy(&value, p + 1, 8);
            v.sample(static_cast<int64_t>(t), value);
            p = sub;
            continue;
          }
        }
        while (p < sub) {
          const uint8_t sk = *p++;
          if (sk == 0x09) {
            if (sub - p < 8) return false;
            std::memcpy(&value, p, 8);
            p += 8;
          } else if (sk == 0x10) {
            uint64_t t;
            if (!varint(p, sub, t)) return false;
            ts = static_cast<int64_t>(t);
          } else {
            return false;
          }
        }
        v.sample(ts, value);
      }
      p = sub;
    }
    v.endSeries();
    counts.labels += labels;
    counts.labelBytes += labelBytes;
    counts.samples += samples;
    labels = labelBytes = samples = 0;
    if constexpr (requires { v.stopped(); }) {
      if (v.stopped()) return false;
    }
  }
  return true;
}

template <class Visitor>
bool walkWriteRequest(std::string_view data, Visitor& v) {
  WriteCounts unused;
  return walkWriteRequest(data, v, unused);
}

}  // namespace lpa::protocol
