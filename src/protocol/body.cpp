// Snappy block compression of whole request and response bodies.
#include <snappy.h>

#include "protocol/codec.h"

namespace lpa::protocol {
namespace {

const char kCorrupt[] = "snappy: corrupt input";

// A copy element of three bytes yields at most 64 bytes, and no element
// yields more per byte of input, so a block of n element bytes decodes to at
// most 64n/3 bytes. An announced length beyond that cannot be genuine and is
// refused before anything is allocated for it.
bool canProduce(uint64_t announced, uint64_t elementBytes) {
  return announced * 3 <= elementBytes * 64;
}

}  // namespace

Result<std::string> decompressBody(std::string_view body) {
  // The uncompressed length as a varint of at most ten bytes, at most 2^32-1.
  uint64_t announced = 0;
  size_t header = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (header == body.size() || header == 10) return Error(kCorrupt);
    const auto b = static_cast<unsigned char>(body[header++]);
    if (header == 10 && b > 1) return Error(kCorrupt);
    announced |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  if (announced > 0xffffffffu) return Error(kCorrupt);
  const size_t elementBytes = body.size() - header;
  if (!canProduce(announced, elementBytes)) return Error(kCorrupt);

  std::string out(static_cast<size_t>(announced), '\0');
  bool ok;
  if (header <= 5) {
    ok = snappy::RawUncompress(body.data(), body.size(), out.data());
  } else {
    // A padded length varint: the library reads at most five bytes, so hand
    // it the same block with the length written minimally.
    std::string block;
    block.reserve(5 + elementBytes);
    uint64_t v = announced;
    while (v >= 0x80) {
      block.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    block.push_back(static_cast<char>(v));
    block.append(body.substr(header));
    ok = snappy::RawUncompress(block.data(), block.size(), out.data());
  }
  if (!ok) return Error(kCorrupt);
  return out;
}

std::string compressBody(std::string_view data) {
  if (data.size() > kMaxCompressInput) return {};
  std::string out(snappy::MaxCompressedLength(data.size()), '\0');
  size_t n = 0;
  snappy::RawCompress(data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

}  // namespace lpa::protocol
