#include "app/alloc_tuning.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

class HeapTrimmer {
 public:
  static HeapTrimmer& shared() {
    static HeapTrimmer* const t = new HeapTrimmer();  // its thread runs until the process ends
    return *t;
  }

  void request(uint64_t (*activity)()) {
    {
      std::lock_guard lk(mu_);
      activity_ = activity;
      if (pending_) return;
      pending_ = true;
    }
    cv_.notify_one();
  }

 private:
  HeapTrimmer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return pending_; });
      uint64_t (*activity)() = activity_;
      uint64_t seen = activity();
      for (;;) {
        lk.unlock();
        std::this_thread::sleep_for(kIdlePause);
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

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  uint64_t (*activity_)() = nullptr;
};

}  // namespace

void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void trimHeapWhenIdle(uint64_t (*activity)()) {
  try {
    HeapTrimmer::shared().request(activity);
  } catch (...) {
    // No thread for it: the memory stays with the heap, as without trimming.
  }
}

}  // namespace lpa
