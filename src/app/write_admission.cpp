#include "app/write_admission.h"

#include <optional>
#include <utility>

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
WriteRefusal busy() {
  return WriteRefusal{kBusy, writeMemoryBusyText(), "Write request waits too long for memory", true};
}
WriteRefusal undecodable(const Error& e) { return WriteRefusal{kBadRequest, e.message, "Failed to unmarshal body"}; }

// Grows `mem` to `bytes` when it holds less; false when they are not free now.
bool growTo(ByteBudget::Reservation& mem, uint64_t bytes) {
  return bytes <= mem.bytes() || mem.tryGrow(bytes - mem.bytes());
}

}  // namespace

std::variant<AdmittedWrite, WriteRefusal> admitWrite(std::string_view body, ByteBudget& memory) {
  auto announced = protocol::decompressedLength(body);
  if (!announced) return corrupt(announced.error());
  if (*announced > kMaxDecodedWriteBytes) return tooLarge(decompressedTooLargeText(*announced));
  const Deadline until = Clock::now() + kWriteMemoryWait;

  // The one pass, counting as it decodes.
  uint64_t need = *announced;
  std::optional<ByteBudget::Reservation> mem;
  std::optional<protocol::RawBody> raw;
  std::optional<protocol::WriteCounts> counts;  // once known, of the whole message
  bool usual = true;                            // no byte seen yet outside the usual encoding
  const uint64_t passBytes = kOnePassBytesPerByte * *announced + kOnePassFirstBytes;
  if (*announced + passBytes <= kMaxDecodedWriteBytes) {
    mem = memory.acquire(*announced + passBytes, until);
    if (!mem) return busy();
    auto bytes = protocol::decompressWriteBody(body);
    if (!bytes) return corrupt(bytes.error());
    raw = std::move(*bytes);
    OnePassStop why = OnePassStop::encoding;
    if (auto one = decodeUsualWrite(raw->view(), passBytes, &why)) {
      const uint64_t decoded = decodedWriteBytes(*announced, one->rows.counts);
      if (decoded > kMaxDecodedWriteBytes) return tooLarge(decodedTooLargeText(one->rows.counts, decoded));
      if (one->invalid) return undecodable(*one->invalid);
      raw.reset();
      if (growTo(*mem, decoded)) return AdmittedWrite{std::move(*mem), std::move(one->rows)};
      // Not free now: the rows go, and the request waits for all of it at
      // once below rather than hold a part while waiting.
      counts = one->rows.counts;
      need = decoded;
      mem.reset();
    } else {
      usual = why == OnePassStop::bytes;
    }
  }

  // Counted first (unless the pass above counted it whole), then decoded.
  for (;;) {
    if (!mem || mem->bytes() < need) {
      mem.reset();
      mem = memory.acquire(need, until);
      if (!mem) return busy();
    }
    if (!raw) {
      auto bytes = protocol::decompressWriteBody(body);
      if (!bytes) return corrupt(bytes.error());
      raw = std::move(*bytes);
    }
    if (!counts) counts = protocol::countWriteRequest(raw->view());
    const uint64_t decoded = decodedWriteBytes(*announced, *counts);
    if (decoded > kMaxDecodedWriteBytes) return tooLarge(decodedTooLargeText(*counts, decoded));
    if (growTo(*mem, decoded)) {
      // The rows do not refer to the decompressed bytes. Bytes the pass gave
      // up on for their encoding go to the full decoder at once.
      auto rows = usual ? decodeToLumrinRequest(raw->view()) : decodeRecordsToLumrinRequest(raw->view());
      if (!rows) return undecodable(rows.error());
      return AdmittedWrite{std::move(*mem), std::move(*rows)};
    }
    // Not free now: wait for all of it at once rather than hold a part
    // while waiting, decompressing again once it is granted.
    need = decoded;
    raw.reset();
    mem.reset();
  }
}

}  // namespace lpa
