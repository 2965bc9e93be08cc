// Snappy block compression of whole request and response bodies.
#include <snappy.h>

#include "common/varint.h"
#include "protocol/codec.h"

namespace lpa::protocol {
namespace {

const char kCorrupt[] = "snappy: corrupt input";

// A copy element of three bytes yields at most 64 bytes, and no element
// yields more per byte of input, so a block of n element bytes decodes to at
// most 64n/3 bytes. An announced length beyond that cannot be genuine and is
// refused before anything is allocated for it.
bool canProduce(uint64_t announced, uint64_t elementBytes) { return announced * 3 <= elementBytes * 64; }

// The uncompressed length as a varint of at most ten bytes, at most 2^32-1,
// and the bytes it takes; false when the block cannot be genuine.
bool readHeader(std::string_view body, uint64_t& announced, size_t& header) {
  const auto* begin = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* p = begin;
  if (readVarint(p, begin + body.size(), announced) != VarintStatus::ok) return false;
  header = static_cast<size_t>(p - begin);
  // A tenth byte above 1 would carry bits beyond the 64th.
  if (header == 10 && begin[9] > 1) return false;
  if (announced > 0xffffffffu) return false;
  return canProduce(announced, body.size() - header);
}

// Decompresses a block whose header readHeader() accepted into `out`, room
// for exactly `announced` bytes.
bool uncompress(std::string_view body, uint64_t announced, size_t header, char* out) {
  if (header <= 5) return snappy::RawUncompress(body.data(), body.size(), out);
  // A padded length varint: the library reads at most five bytes, so hand
  // it the same block with the length written minimally.
  std::string block;
  block.reserve(5 + body.size() - header);
  appendVarint(block, announced);
  block.append(body.substr(header));
  return snappy::RawUncompress(block.data(), block.size(), out);
}

}  // namespace

Result<std::string> decompressBody(std::string_view body) {
  uint64_t announced;
  size_t header;
  if (!readHeader(body, announced, header)) return Error(kCorrupt);
  std::string out(static_cast<size_t>(announced), '\0');
  if (!uncompress(body, announced, header, out.data())) return Error(kCorrupt);
  return out;
}

Result<uint64_t> decompressedLength(std::string_view body) {
  uint64_t announced;
  size_t header;
  if (!readHeader(body, announced, header)) return Error(kCorrupt);
  return announced;
}

Result<RawBody> decompressWriteBody(std::string_view body) {
  uint64_t announced;
  size_t header;
  if (!readHeader(body, announced, header)) return Error(kCorrupt);
  RawBody out;
  // Every byte is written by the decompression: no clearing first.
  out.bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(announced) + 1);
  out.size = static_cast<size_t>(announced);
  if (!uncompress(body, announced, header, out.bytes.get())) return Error(kCorrupt);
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
