#include "app/write_limits.h"

#include "lumrin/records.h"
#include "lumrin/write_params.h"
#include "protocol/messages.h"

namespace lpa {

namespace {

// The rows (twice their length while the list grows), the full decoder's
// records, the encoded arguments of the batch.
constexpr uint64_t kPerSample =
    2 * sizeof(LumrinWriteRequest::Row) + sizeof(protocol::Sample) + lumrin::kEncodedBytesPerRow;
// The series' label list while it is read, the full decoder's records.
constexpr uint64_t kPerLabel = 2 * sizeof(LabelSet::Pair) + sizeof(protocol::Label);
// The series record, its sample count for the handler, the full decoder's
// record, the fingerprint text with its NULs and the JSON object's braces.
constexpr uint64_t kPerSeries = sizeof(LumrinWriteRequest::Series) + sizeof(size_t) + sizeof(protocol::TimeSeries) +
                                LumrinWriteRequest::kHashLength + 4;
// The strings of the full decoder, the fingerprint's input, the JSON text
// (an escaped byte becomes the six bytes of \u00XX).
constexpr uint64_t kPerLabelByte = 1 + 1 + 6;

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

uint64_t decodedWriteBytes(uint64_t decompressed, const protocol::WriteCounts& c) {
  // Each count is bounded by the decompressed length (at most 2^32 bytes),
  // so none of these products overflows.
  return decompressed + c.samples * kPerSample + c.labels * kPerLabel + c.series * kPerSeries +
         c.labelBytes * kPerLabelByte + c.otherBytes;
}

std::string decompressedTooLargeText(uint64_t decompressed) {
  return "write request too large: the body decompresses to " + std::to_string(decompressed) +
         " bytes, more than the limit of " + mib(kMaxDecodedWriteBytes);
}

std::string decodedTooLargeText(const protocol::WriteCounts& c, uint64_t bytes) {
  return "write request too large: " + std::to_string(c.samples) + " samples in " + std::to_string(c.series) +
         " series would take " + std::to_string(bytes) + " bytes decoded, more than the limit of " +
         mib(kMaxDecodedWriteBytes);
}

std::string writeMemoryBusyText() {
  return "too many write requests in progress: no memory to decode this one within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWriteMemoryWait).count()) + " s; retry later";
}

}  // namespace lpa
