// How much memory one /write request may take once decoded, and how much
// all requests in progress may hold together.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/write_size.h"

namespace lpa {

// One request's decoded size at most (as decodedWriteBytes counts it): about
// 1.9 million samples of a few series, or some 130,000 series of ten usual
// labels. Prometheus sends a few thousand samples per request
// (max_samples_per_send, 500 to 2,000 by default), so no real batch comes
// near it; a 1 MB body that decodes into 10 million samples is refused (413)
// before its rows exist.
inline constexpr uint64_t kMaxDecodedWriteBytes = uint64_t{512} << 20;

// What all /write requests in progress may hold together for their bodies
// and rows: two of the largest requests, or some 130 usual ones at once (a
// 2,000-series request with ten labels per series counts about 8 MiB),
// more than the database connections take at once.
inline constexpr uint64_t kWriteMemoryBudget = uint64_t{1} << 30;
static_assert(kMaxDecodedWriteBytes <= kWriteMemoryBudget, "every request that is not too large must fit");

// How long a request waits for its share before it is answered 503: requests
// in progress usually end within a second, and Prometheus (whose remote
// write time-out is 30 s) retries a 503 after its back-off.
inline constexpr auto kWriteMemoryWait = std::chrono::seconds(5);

// When a request that held this much ends, or a burst that held this much
// together, the heap gives its free memory back to the system once write
// requests have paused. Below it the heap's own reuse serves the next
// requests better.
inline constexpr uint64_t kTrimAfterBytes = uint64_t{32} << 20;

// The memory that decoding a request takes, from its counts: the
// decompressed body, the decoded message (the full decoder's records, for
// what the one-pass walk does not take), the label JSON and fingerprint
// texts, the rows, and the encoded arguments of the database batch. An upper
// estimate for what senders send.
uint64_t decodedWriteBytes(uint64_t decompressed, const protocol::WriteCounts& c);

// The texts of the answers.
std::string decompressedTooLargeText(uint64_t decompressed);
std::string decodedTooLargeText(const protocol::WriteCounts& c, uint64_t bytes);
std::string writeMemoryBusyText();

}  // namespace lpa
