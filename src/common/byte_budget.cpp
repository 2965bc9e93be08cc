/*
 * Hands out bytes from a fixed capacity under one mutex, with a first-come queue for requests that
 * do not fit. Bytes are taken directly only while the queue is empty, so a small request cannot
 * overtake a large one. acquire is enqueue plus a timed wait, while give and cancel pass freed
 * room to the front of the queue. Callbacks and the hook run after mu_ is let go, so they may call
 * back into the budget.
 */
#include "common/byte_budget.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace lpa {

struct ByteBudget::Waiter {
  uint64_t n;
  std::function<void()> granted;
};

ByteBudget::Reservation& ByteBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    release();
    b_ = std::exchange(o.b_, nullptr);
    n_ = o.n_;
  }
  return *this;
}

bool ByteBudget::Reservation::tryGrow(uint64_t more) {
  if (!b_) return false;
  if (more == 0) return true;
  std::lock_guard lk(b_->mu_);
  // Each taker checks the room first, so used_ stays within cap_ and this subtraction cannot wrap.
  if (!b_->queue_.empty() || more > b_->cap_ - b_->used_) return false;
  b_->used_ += more;
  b_->peak_ = std::max(b_->peak_, b_->used_);
  n_ += more;
  return true;
}

void ByteBudget::Reservation::release() {
  if (!b_) return;
  // Clears b_ before giving back, so a second release, or the destructor after one, does nothing.
  std::exchange(b_, nullptr)->give(n_);
}

void ByteBudget::takeLocked(uint64_t n) {
  used_ += n;
  peak_ = std::max(peak_, used_);
  ++reservations_;
}

bool ByteBudget::tryAcquire(uint64_t n) {
  std::lock_guard lk(mu_);
  if (!queue_.empty() || n > cap_ - used_) return false;
  takeLocked(n);
  return true;
}

ByteBudget::WaiterPtr ByteBudget::enqueue(uint64_t n, std::function<void()> granted) {
  // Cut to the capacity, because a larger request would never fit and would hold up everyone
  // behind it.
  auto w = std::make_shared<Waiter>(Waiter{std::min(n, cap_), std::move(granted)});
  bool now = false;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty() && w->n <= cap_ - used_) {
      takeLocked(w->n);
      now = true;
    } else {
      queue_.push_back(w);
    }
  }
  if (now) w->granted();
  return w;
}

bool ByteBudget::cancel(const WaiterPtr& w) {
  std::deque<WaiterPtr> granted;
  {
    std::lock_guard lk(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), w);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    grantLocked(granted);  // those behind it may fit now
  }
  for (auto& g : granted) g->granted();
  return true;
}

std::optional<ByteBudget::Reservation> ByteBudget::acquire(uint64_t n, Deadline until) {
  // Refused here because enqueue would cut the request down, and the Reservation would then give
  // back more than was taken.
  if (n > cap_) return std::nullopt;
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
  };
  auto signal = std::make_shared<Signal>();
  // The callback may run after this call has returned (a grant that raced
  // the time-out), so it holds the signal by shared ownership.
  WaiterPtr w = enqueue(n, [signal] {
    std::lock_guard lk(signal->mu);
    signal->granted = true;
    signal->cv.notify_one();
  });
  std::unique_lock lk(signal->mu);
  if (!signal->cv.wait_until(lk, until, [&] { return signal->granted; })) {
    lk.unlock();
    // Not granted in time; a grant that came meanwhile holds the bytes.
    if (cancel(w)) return std::nullopt;
  }
  return Reservation(this, n);
}

void ByteBudget::give(uint64_t n) {
  if (n == 0) return;
  bool runHook = false;
  std::deque<WaiterPtr> granted;
  {
    std::lock_guard lk(mu_);
    used_ -= std::min(n, used_);
    // With hookBytes_ at 100, three releases of 40 from a use of 120 run the hook on the last one:
    // none reaches 100, but nothing is left in use and the peak was 120.
    if (hook_ && hookBytes_ > 0 && (n >= hookBytes_ || (used_ == 0 && peak_ >= hookBytes_))) {
      runHook = true;
      peak_ = used_;
    }
    grantLocked(granted);
  }
  for (auto& g : granted) g->granted();
  if (runHook) hook_();
}

void ByteBudget::grantLocked(std::deque<WaiterPtr>& granted) {
  // Stops at the first waiter that does not fit: with 50 bytes free and waiters for 60 and 10,
  // neither is granted.
  while (!queue_.empty() && queue_.front()->n <= cap_ - used_) {
    takeLocked(queue_.front()->n);
    granted.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

uint64_t ByteBudget::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

uint64_t ByteBudget::reservations() const {
  std::lock_guard lk(mu_);
  return reservations_;
}

size_t ByteBudget::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace lpa
