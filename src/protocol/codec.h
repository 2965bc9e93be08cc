// Body operations of the remote-storage protocol: Snappy block compression of
// whole bodies, and the Protocol Buffers encoding of the messages.
//
//   /write:  decompressWriteBody -> the one-pass walk (write_walk.h), or
//            decodeWriteRequest for what the walk does not take
//   /read:   decompressBody -> decodeReadRequest ... encodeReadResponse -> compressBody
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/messages.h"

namespace lpa::protocol {

// The largest input compressBody accepts: the worst-case compressed size
// 32 + n + n/6 must fit in 32 bits.
inline constexpr uint64_t kMaxCompressInput = 3681400511;

// Decompresses one Snappy block (not the framing format). Every failure reads
// "snappy: corrupt input".
Result<std::string> decompressBody(std::string_view body);

// The length that a Snappy block announces for its uncompressed form, after
// the same checks of it that decompressBody makes (so a block whose length
// cannot be genuine fails here, with the same text, before anything is
// allocated for it).
Result<uint64_t> decompressedLength(std::string_view body);

// The decompressed body of a write request, in storage that was not
// cleared before the decompression filled it.
struct RawBody {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

// decompressBody into a RawBody: the same checks, bytes and error.
Result<RawBody> decompressWriteBody(std::string_view body);

// Compresses `data` as one Snappy block. `data` must not exceed
// kMaxCompressInput bytes (encodeReadResponse never gives more); a larger
// input gives an empty string, which no reader takes for a valid block.
std::string compressBody(std::string_view data);

// Decode exactly one message from uncompressed bytes. Strings are copied out,
// so the result does not refer to `data`.
Result<WriteRequest> decodeWriteRequest(std::string_view data);
Result<ReadRequest> decodeReadRequest(std::string_view data);

// Encodes a read response (labels and samples of each series only). Fails
// only when the encoding would be too large to compress.
Result<std::string> encodeReadResponse(const ReadResponse& resp);

}  // namespace lpa::protocol
