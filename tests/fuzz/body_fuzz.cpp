// libFuzzer target for the request bodies: each input is decoded both as
// uncompressed message bytes and as a Snappy body. Built twice by
// the build, with LPA_FUZZ_READ selecting the ReadRequest decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/codec.h"

namespace {

void decode(std::string_view bytes) {
#ifdef LPA_FUZZ_READ
  auto r = lpa::protocol::decodeReadRequest(bytes);
#else
  auto r = lpa::protocol::decodeWriteRequest(bytes);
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
