#include "app/alloc_tuning.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lpa {

namespace {

// The pause between a request for a trim and the trim: lets the answer of
// the request that asked for it leave first, and gathers the requests of one
// burst into one trim (a trim walks every arena under its lock).
constexpr auto kTrimDelay = std::chrono::milliseconds(200);

class HeapTrimmer {
 public:
  static HeapTrimmer& shared() {
    static HeapTrimmer* const t = new HeapTrimmer();  // its thread runs until the process ends
    return *t;
  }

  void request() {
    {
      std::lock_guard lk(mu_);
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
      lk.unlock();
      std::this_thread::sleep_for(kTrimDelay);
      lk.lock();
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
};

}  // namespace

void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

void trimHeapSoon() {
  try {
    HeapTrimmer::shared().request();
  } catch (...) {
    // No thread for it: the memory stays with the heap, as without trimming.
  }
}

}  // namespace lpa
