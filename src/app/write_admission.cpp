#include "app/write_admission.h"

#include <optional>

#include "app/write_limits.h"
#include "protocol/codec.h"
#include "protocol/write_size.h"

namespace lpa {

namespace {

constexpr int kBadRequest = 400;
constexpr int kTooLarge = 413;
constexpr int kBusy = 503;

WriteRefusal corrupt(const Error& e) { return WriteRefusal{kBadRequest, e.message, "Failed to decompress body"}; }
WriteRefusal tooLarge(std::string text) { return WriteRefusal{kTooLarge, std::move(text), "Write request too large"}; }

}  // namespace

std::variant<AdmittedWrite, WriteRefusal> admitWrite(std::string_view body) {
  auto announced = protocol::decompressedLength(body);
  if (!announced) return corrupt(announced.error());
  if (*announced > kMaxDecodedWriteBytes) return tooLarge(decompressedTooLargeText(*announced));

  // First the decompressed body is reserved, then what its counts say the
  // rest takes.
  const Deadline until = Clock::now() + kWriteMemoryWait;
  for (uint64_t need = *announced;;) {
    std::optional<ByteBudget::Reservation> mem = writeMemory().acquire(need, until);
    if (!mem) return WriteRefusal{kBusy, writeMemoryBusyText(), "Write request waits too long for memory", true};
    auto raw = protocol::decompressWriteBody(body);
    if (!raw) return corrupt(raw.error());
    const protocol::WriteCounts counts = protocol::countWriteRequest(raw->view());
    const uint64_t decoded = decodedWriteBytes(*announced, counts);
    if (decoded > kMaxDecodedWriteBytes) return tooLarge(decodedTooLargeText(counts, decoded));
    if (mem->tryGrow(decoded - mem->bytes())) return AdmittedWrite{std::move(*mem), std::move(*raw)};
    // Not free now: wait for all of it at once rather than hold a part
    // while waiting, decompressing again once it is granted.
    need = decoded;
  }
}

}  // namespace lpa
