// libFuzzer target for the request bodies: each input is decoded both as
// uncompressed message bytes and as a Snappy body. Built twice by
// the build, with LPA_FUZZ_READ selecting the ReadRequest decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "protocol/write_walk.h"

namespace {

#ifndef LPA_FUZZ_READ
// What the one-pass walk sees, to hold against the full decoder's records.
struct Seen {
  std::vector<lpa::protocol::TimeSeries> series;
  void beginSeries() { series.emplace_back(); }
  void label(std::string_view n, std::string_view v) {
    series.back().labels.push_back(lpa::protocol::Label{std::string(n), std::string(v)});
  }
  void sample(int64_t ts, double v) { series.back().samples.push_back(lpa::protocol::Sample{v, ts}); }
  void endSeries() {}
};

// Whatever the walk accepts, the full decoder accepts with the same labels
// and samples.
void walk(std::string_view bytes, const lpa::Result<lpa::protocol::WriteRequest>& full) {
  if (lpa::protocol::countSeries(bytes) < 0) return;
  Seen seen;
  if (!lpa::protocol::walkWriteRequest(bytes, seen)) return;
  if (!full.isOk() || full->timeseries.size() != seen.series.size()) __builtin_trap();
  for (size_t i = 0; i < seen.series.size(); ++i) {
    const auto& a = seen.series[i];
    const auto& b = full->timeseries[i];
    if (a.labels.size() != b.labels.size() || a.samples.size() != b.samples.size()) __builtin_trap();
    for (size_t k = 0; k < a.labels.size(); ++k) {
      if (a.labels[k].name != b.labels[k].name || a.labels[k].value != b.labels[k].value) __builtin_trap();
    }
    for (size_t k = 0; k < a.samples.size(); ++k) {
      if (a.samples[k].timestamp != b.samples[k].timestamp ||
          std::memcmp(&a.samples[k].value, &b.samples[k].value, 8) != 0) {
        __builtin_trap();
      }
    }
  }
}
#endif

void decode(std::string_view bytes) {
#ifdef LPA_FUZZ_READ
  auto r = lpa::protocol::decodeReadRequest(bytes);
#else
  auto r = lpa::protocol::decodeWriteRequest(bytes);
  walk(bytes, r);
#endif
  if (!r.isOk() && r.error().text().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  decode(in);
  auto raw = lpa::protocol::decompressBody(in);
  if (raw.isOk()) {
    // No block yields more than 64 bytes per 3 input bytes.
    if (raw->size() * 3 > size * 64) __builtin_trap();
    auto again = lpa::protocol::decompressBody(lpa::protocol::compressBody(*raw));
    if (!again.isOk() || *again != *raw) __builtin_trap();
    decode(*raw);
  } else if (raw.error().text() != "snappy: corrupt input") {
    __builtin_trap();
  }
  return 0;
}
