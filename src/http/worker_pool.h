// The threads that run handlers. Handlers may block (on the database) for a
// minute, so the pool grows on demand, one thread per task in progress up to
// a maximum (beyond it tasks wait their turn), and a thread that stays idle
// ends, giving its memory back. Threads grow with requests in progress,
// never with connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lpa::http {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTime);
  // Does not wait; join() does.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker; the task must not throw.
  void submit(std::function<void()> task);
  // Runs what is queued, then waits until every thread has ended. Must not
  // be called from a worker.
  void join();
  size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lpa::http
