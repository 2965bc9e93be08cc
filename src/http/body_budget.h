// The body bytes that all requests in progress may hold together. A request
// reserves what its body may grow to before reading it; one that finds the
// budget spent waits in line (first come, first served) for a bounded time.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lpa::http {

class BodyBudget {
 public:
  struct Waiter;
  using WaiterPtr = std::shared_ptr<Waiter>;

  explicit BodyBudget(size_t total) : total_(total), free_(total) {}

  // The largest single reservation that can ever be granted.
  size_t total() const { return total_; }
  // Reserves `n` bytes at once when they are free and nobody waits.
  bool tryAcquire(size_t n);
  // Queues a reservation; `granted` runs (on the thread that releases, never
  // under the lock) once the bytes are reserved for the caller.
  WaiterPtr enqueue(size_t n, std::function<void()> granted);
  // Takes a waiter out of the line; false when it was already granted.
  bool cancel(const WaiterPtr& w);
  void release(size_t n);
  size_t available() const;

 private:
  mutable std::mutex mu_;
  const size_t total_;
  size_t free_;
  std::deque<WaiterPtr> waiters_;
};

}  // namespace lpa::http
