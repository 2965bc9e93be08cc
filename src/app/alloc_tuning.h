// Heap settings for the request pattern of this service, and giving memory
// back after bursts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace lpa {

// Every write request allocates blocks of up to a few megabytes (decompressed
// body, label texts, rows) and frees them when it ends. With the C library's
// defaults blocks of that size are mapped and unmapped each time, and the
// next request page-faults on fresh memory; this keeps the usual ones on the
// heap instead: blocks up to 4 MiB come from the heap, larger ones (from
// requests far beyond what Prometheus sends) are mapped and go back to the
// system as soon as they are freed, and a heap's top is given back once
// 4 MiB of it are free. The threads share eight heaps: with one, every
// request queues on its lock; with the C library's default (eight per core)
// a burst of requests on many threads spreads over all of them. A heap that
// the C library adds for threads keeps its free top resident, out of reach
// of any trim, up to that 4 MiB, so eight of them hold at most 32 MiB after a
// burst (with 16 MiB, one large read left 10 MiB behind). Allocations of a
// few hundred bytes come from each thread's own cache and take no lock. Call
// once at start-up, before the first request.
void tuneAllocator();

// Gives the free memory of every heap arena back to the system, on a
// thread of its own, once the work that used it has stopped: when the
// activity count asked for (one that grows with every new piece of work)
// has stayed the same for a short pause. Under steady load that never
// comes, so the memory in use by the load is not taken away from it; calls
// while one trim is pending give that one. request() costs the caller a
// lock and a wake-up. stop() (and the destructor) ends the thread and
// waits for it; requests after it are ignored.
class HeapTrimmer {
 public:
  HeapTrimmer();
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // `activity` must stay callable until the trimmer stops.
  void request(std::function<uint64_t()> activity);
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool ending_ = false;
  std::function<uint64_t()> activity_;
  std::thread thread_;  // not started when no thread could be had: no trims
};

}  // namespace lpa
