// How much one /read request may ask for and assemble, how much all reads
// in progress may hold together, and how many run at once, so that reads
// cannot take memory or workers away from writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_budget.h"
#include "common/error.h"
#include "lumrin/records.h"

namespace lpa {

// One request's decompressed size at most. Prometheus sends one query of a
// few matchers (a few KB); even a selector listing tens of thousands of
// instances stays far below it. Larger requests get 413 before their body
// is decompressed.
inline constexpr uint64_t kMaxDecodedReadBytes = uint64_t{1} << 20;

// The samples one read may return: some 3.5 days of 1,000 series scraped
// every 15 s. Past it the read answers 400 "exceeded sample limit (N)".
inline constexpr uint64_t kMaxReadSamples = 20'000'000;

// The memory one read may take, as readBytes() counts it: the samples of
// kMaxReadSamples over a few series, or about a million series of ten
// labels. Past it the read answers 400 "exceeded read memory limit (N MiB)".
inline constexpr uint64_t kMaxReadBytes = uint64_t{2} << 30;

// What all reads in progress may hold together. A read that does not fit
// waits up to kReadMemoryWait for room, then gets 503.
inline constexpr uint64_t kReadMemoryBudget = uint64_t{3} << 30;
static_assert(kMaxReadBytes <= kReadMemoryBudget, "every read within its own limit must fit");
inline constexpr auto kReadMemoryWait = std::chrono::seconds(2);

// Reads running at once (each holds a worker and a database connection):
// half the processors the adapter may run on, at least kMinConcurrentReads
// and at most kMaxConcurrentReads. A read in progress keeps about one
// processor busy (the adapter taking its rows in, or the database finding
// them), and writes are only as fast as the processors left to them: with
// as many reads running as there are processors, a flood of small reads
// triples the time of every write; with half, it leaves it where it was.
// Up to kMaxWaitingReads more wait, each up to kReadSlotWait, for one to
// end; the others, and those that waited in vain, get 503. Writes never
// wait for these. The wait is long enough for a dashboard's burst of reads
// while one endpoint is down and every other attempt takes its connect
// time-out, and shorter than Prometheus's read time-out (1 min).
inline constexpr size_t kMinConcurrentReads = 4;
inline constexpr size_t kMaxConcurrentReads = 16;
size_t concurrentReads(size_t processors);
// concurrentReads() of the processors this process may run on.
size_t concurrentReads();
inline constexpr size_t kMaxWaitingReads = 256;
inline constexpr auto kReadSlotWait = std::chrono::seconds(30);

// After a read that held this much, or reads that held as much together,
// the heap gives its free memory back once requests pause.
inline constexpr uint64_t kReadTrimAfterBytes = uint64_t{32} << 20;

// The limits of one read: the constants above (tests set lower ones).
struct ReadLimits {
  uint64_t maxSamples = kMaxReadSamples;
  uint64_t maxBytes = kMaxReadBytes;
};

// The memory that a read takes, counted from its request's decompressed
// size and what the database sent: the rows, the series assembled from
// them, the encoded and compressed answer. An upper estimate.
uint64_t readBytes(uint64_t requestBytes, const ReadVolume& v);

// The texts of the answers.
std::string readTooLargeText(uint64_t decompressed);
std::string readsBusyText();

// The read slots: at most a given number held at once.
class ReadSlots {
 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ReadSlots;
    explicit Slot(ReadSlots* s) : s_(s) {}
    ReadSlots* s_;
  };

  ReadSlots(size_t slots, size_t maxWaiting) : free_(slots), maxWaiting_(maxWaiting) {}
  // A slot, waiting until `until` while all are held; none at once when
  // `maxWaiting` others wait already.
  std::optional<Slot> acquire(Deadline until);
  // Reads waiting for a slot now.
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  size_t waiting_ = 0;
  const size_t maxWaiting_;
};
// The allowance of one read request: what it holds of the reads' memory
// budget, grown
// as its rows arrive, and the refusal that ended it, if any. Shared with
// the read's attempts (through the request's admit).
class ReadAllowance {
 public:
  // Reserves in `memory` what the request itself takes, waiting up to
  // kReadMemoryWait; a refusal (503) when that passes. `memory` must
  // outlive the allowance.
  static Result<std::shared_ptr<ReadAllowance>> start(ByteBudget& memory, const ReadLimits& limits,
                                                      uint64_t requestBytes);

  // Whether an attempt that has taken in `v` may go on (nothing), or the
  // refusal that ends the read; grows the reservation as needed. Once it
  // refused, it refuses every later call the same way.
  std::optional<ReadRefusal> admit(const ReadVolume& v);

 private:
  ReadAllowance(ByteBudget& memory, const ReadLimits& limits, uint64_t requestBytes, ByteBudget::Reservation r);
  ReadRefusal refuse(int status, std::string text);

  ByteBudget& memory_;
  const ReadLimits limits_;
  const uint64_t requestBytes_;
  std::mutex mu_;
  std::vector<ByteBudget::Reservation> held_;
  uint64_t heldBytes_ = 0;
  std::optional<ReadRefusal> refusal_;
};

}  // namespace lpa
