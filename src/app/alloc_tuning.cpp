#include "app/alloc_tuning.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace lpa {

namespace {

// How long the work must have stopped before a trim: longer than the gaps
// between the requests of a steady load, short enough that memory goes back
// soon after a burst. A trim walks every arena under its lock, and what it
// gives back the next request faults in again, so it never runs mid-load.
constexpr auto kIdlePause = std::chrono::milliseconds(200);

// A few heaps shared by all threads: with one, every allocation of every
// request thread queues on its lock, and small requests (a scrape of
// /metrics) answer at about half the rate; with the C library's default (8
// per core) a burst of large writes leaves its blocks spread over many heaps
// and the peak resident memory grows by a third. Eight keep the rate of
// the default and the peak within about a tenth of a single heap's; what
// each of them keeps after a burst is bounded by the trim threshold.
constexpr int kHeapArenas = 8;

}  // namespace

void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

HeapTrimmer::HeapTrimmer() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread for it: the memory stays with the heap, as without trimming.
  }
}

HeapTrimmer::~HeapTrimmer() { stop(); }

void HeapTrimmer::stop() {
  {
    std::lock_guard lk(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeapTrimmer::request(std::function<uint64_t()> activity) {
  {
    std::lock_guard lk(mu_);
    if (pending_ || ending_ || !thread_.joinable()) return;
    activity_ = std::move(activity);
    pending_ = true;
  }
  cv_.notify_one();
}

void HeapTrimmer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return pending_ || ending_; });
    if (ending_) return;
    const std::function<uint64_t()> activity = activity_;
    lk.unlock();
    uint64_t seen = activity();
    lk.lock();
    for (;;) {
      if (cv_.wait_for(lk, kIdlePause, [this] { return ending_; })) return;
      lk.unlock();
      const uint64_t now = activity();
      lk.lock();
      if (now == seen) break;
      seen = now;  // work goes on: look again after another pause
    }
    pending_ = false;  // requests from here on ask for the next trim
    lk.unlock();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    lk.lock();
  }
}

}  // namespace lpa
