// An allowance of bytes shared by the requests in progress: a request
// reserves what it will hold before it allocates it, and waits, in arrival
// order and up to a deadline, while the others hold the rest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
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

  explicit ByteBudget(uint64_t capacity) : cap_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Reserves `n` bytes, waiting behind earlier requests while they do not
  // fit; gives nothing when `until` passes first, or at once when `n`
  // exceeds the capacity.
  std::optional<Reservation> acquire(uint64_t n, Deadline until);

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
  // Reservations made so far (each acquire that got its bytes).
  uint64_t reservations() const;

 private:
  struct Waiter {
    uint64_t n;
    bool granted = false;
    std::condition_variable cv;
  };
  void give(uint64_t n);
  void grantLocked();

  const uint64_t cap_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;  // since the hook last ran
  uint64_t reservations_ = 0;
  std::list<Waiter*> queue_;
  uint64_t hookBytes_ = 0;
  std::function<void()> hook_;
};

}  // namespace lpa
