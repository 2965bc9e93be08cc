// An allowance of bytes shared by the requests in progress: a request
// reserves what it will hold before it allocates it, and waits, in arrival
// order and up to a deadline, while the others hold the rest. Waiting is
// either blocking (acquire) or by a callback (enqueue), for callers that
// must not block their thread; both kinds wait in the one line.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace lpa {

class ByteBudget {
 public:
  // Bytes held by one request; given back when it goes.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : b_(o.b_), n_(o.n_) { o.b_ = nullptr; }
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    uint64_t bytes() const { return n_; }
    // Adds `more` bytes when they are free now and nobody waits; never waits.
    bool tryGrow(uint64_t more);
    void release();

   private:
    friend class ByteBudget;
    Reservation(ByteBudget* b, uint64_t n) : b_(b), n_(n) {}
    ByteBudget* b_ = nullptr;
    uint64_t n_ = 0;
  };

  struct Waiter;
  using WaiterPtr = std::shared_ptr<Waiter>;

  explicit ByteBudget(uint64_t capacity) : cap_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Reserves `n` bytes, waiting behind earlier requests while they do not
  // fit; gives nothing when `until` passes first, or at once when `n`
  // exceeds the capacity.
  std::optional<Reservation> acquire(uint64_t n, Deadline until);

  // The same without blocking and without the holder: the caller gives the
  // bytes back with release(). tryAcquire takes them only when they are free
  // now and nobody waits. enqueue queues the request (for at most the
  // capacity); `granted` runs once the bytes are reserved, at once or later
  // on the thread that frees them, never under the lock. cancel takes a
  // waiter out of the line; false when it was granted already.
  bool tryAcquire(uint64_t n);
  WaiterPtr enqueue(uint64_t n, std::function<void()> granted);
  bool cancel(const WaiterPtr& w);
  void release(uint64_t n) { give(n); }

  // `hook` runs (outside the lock, on the releasing thread) when a release
  // gives back at least `bytes` at once, or leaves nothing in use after the
  // use reached `bytes` since the hook last ran. Set before first use.
  void onRelease(uint64_t bytes, std::function<void()> hook) {
    hookBytes_ = bytes;
    hook_ = std::move(hook);
  }

  uint64_t capacity() const { return cap_; }
  uint64_t inUse() const;
  size_t waiting() const;
  // Grants made so far (each request that got its bytes).
  uint64_t reservations() const;

 private:
  void give(uint64_t n);
  // Takes `n` bytes for a grant; the caller holds the lock and has checked
  // that they fit.
  void takeLocked(uint64_t n);
  // Grants waiters in arrival order while the first one fits; their
  // callbacks are appended to `granted`, to run once the lock is let go.
  void grantLocked(std::deque<WaiterPtr>& granted);

  const uint64_t cap_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;  // since the hook last ran
  uint64_t reservations_ = 0;
  std::deque<WaiterPtr> queue_;
  uint64_t hookBytes_ = 0;
  std::function<void()> hook_;
};

}  // namespace lpa
