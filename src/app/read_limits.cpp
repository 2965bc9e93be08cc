#include "app/read_limits.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "protocol/messages.h"

namespace lpa {

namespace {

// The row as read (twice over while its list grows), its group number,
// its sample in the answer, and the sample encoded and compressed.
constexpr uint64_t kPerRow = 2 * sizeof(LumrinRow) + sizeof(uint32_t) + sizeof(protocol::Sample) + 28;
// The label set once parsed (with the cache key of the row scanner) and
// once in the answer, its ordering key and its group: a fixed part and a
// part that grows with the labels text.
constexpr uint64_t kPerSeries = 1024;
constexpr uint64_t kPerLabelByte = 4;
// The decompressed body, the decoded query, the statement and the copy
// that the database client sends.
constexpr uint64_t kPerRequestByte = 6;
constexpr uint64_t kPerRequest = 64 << 10;

// Reservations grow by at least this much, so that a large read asks the
// budget a few hundred times, not at every check.
constexpr uint64_t kGrowStep = 16 << 20;

constexpr int kBadRequest = 400;
constexpr int kBusy = 503;

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

uint64_t readBytes(uint64_t requestBytes, const ReadVolume& v) {
  // Rows and label bytes are bounded by what fits in memory, far from
  // overflowing these products.
  return kPerRequest + requestBytes * kPerRequestByte + v.rows * kPerRow + v.series * kPerSeries +
         v.labelBytes * kPerLabelByte;
}

std::string readTooLargeText(uint64_t decompressed) {
  return "read request too large: the body decompresses to " + std::to_string(decompressed) +
         " bytes, more than the limit of " + mib(kMaxDecodedReadBytes);
}

std::string readsBusyText() { return "too many read requests in progress: no room for this one now; retry later"; }

ReadSlots::Slot::~Slot() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu_);
    ++s_->free_;
  }
  s_->cv_.notify_one();
}

std::optional<ReadSlots::Slot> ReadSlots::acquire(Deadline until) {
  std::unique_lock lk(mu_);
  if (free_ == 0) {
    if (waiting_ >= maxWaiting_) return std::nullopt;
    ++waiting_;
    const bool got = cv_.wait_until(lk, until, [this] { return free_ > 0; });
    --waiting_;
    if (!got) return std::nullopt;
  }
  --free_;
  return Slot(this);
}

size_t ReadSlots::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

size_t concurrentReads(size_t processors) {
  return std::clamp<size_t>(processors / 2, kMinConcurrentReads, kMaxConcurrentReads);
}

size_t concurrentReads() {
  // The processors of the affinity mask (a cpuset or taskset narrows it),
  // else all that are online.
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t processors = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<size_t>(CPU_COUNT(&set));
  if (processors == 0) processors = std::thread::hardware_concurrency();
  return concurrentReads(processors);
}

ReadAllowance::ReadAllowance(ByteBudget& memory, const ReadLimits& limits, uint64_t requestBytes,
                             ByteBudget::Reservation r)
    : memory_(memory), limits_(limits), requestBytes_(requestBytes), heldBytes_(r.bytes()) {
  held_.push_back(std::move(r));
}

Result<std::shared_ptr<ReadAllowance>> ReadAllowance::start(ByteBudget& memory, const ReadLimits& limits,
                                                            uint64_t requestBytes) {
  auto r = memory.acquire(readBytes(requestBytes, ReadVolume{}), Clock::now() + kReadMemoryWait);
  if (!r) return Error(readsBusyText());
  return std::shared_ptr<ReadAllowance>(new ReadAllowance(memory, limits, requestBytes, std::move(*r)));
}

ReadRefusal ReadAllowance::refuse(int status, std::string text) {
  refusal_ = ReadRefusal{status, std::move(text)};
  held_.clear();  // the rows go with the refused read
  heldBytes_ = 0;
  return *refusal_;
}

std::optional<ReadRefusal> ReadAllowance::admit(const ReadVolume& v) {
  std::lock_guard lk(mu_);
  if (refusal_) return refusal_;
  if (v.rows > limits_.maxSamples) {
    return refuse(kBadRequest, "exceeded sample limit (" + std::to_string(limits_.maxSamples) +
                                   "): one read may return no more samples; narrow its time range or matchers");
  }
  const uint64_t need = readBytes(requestBytes_, v);
  if (need > limits_.maxBytes) {
    return refuse(kBadRequest, "exceeded read memory limit (" + mib(limits_.maxBytes) + "): " + std::to_string(v.rows) +
                                   " samples in " + std::to_string(v.series) +
                                   " series so far; narrow the read's time range or matchers");
  }
  if (need <= heldBytes_) return std::nullopt;
  const uint64_t more = std::min(std::max(need - heldBytes_, kGrowStep), limits_.maxBytes - heldBytes_);
  if (held_.empty() || !held_.back().tryGrow(more)) {
    // The others hold the rest: wait a little for it, holding what this
    // read has.
    auto r = memory_.acquire(more, Clock::now() + kReadMemoryWait);
    if (!r) return refuse(kBusy, readsBusyText());
    held_.push_back(std::move(*r));
  }
  heldBytes_ += more;
  return std::nullopt;
}

}  // namespace lpa
