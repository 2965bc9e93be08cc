#include "common/byte_budget.h"

#include <algorithm>
#include <utility>

namespace lpa {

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
  if (!b_->queue_.empty() || more > b_->cap_ - b_->used_) return false;
  b_->used_ += more;
  b_->peak_ = std::max(b_->peak_, b_->used_);
  n_ += more;
  return true;
}

void ByteBudget::Reservation::release() {
  if (!b_) return;
  std::exchange(b_, nullptr)->give(n_);
}

std::optional<ByteBudget::Reservation> ByteBudget::acquire(uint64_t n, Deadline until) {
  if (n > cap_) return std::nullopt;
  std::unique_lock lk(mu_);
  if (queue_.empty() && n <= cap_ - used_) {
    used_ += n;
    peak_ = std::max(peak_, used_);
    ++reservations_;
    return Reservation(this, n);
  }
  Waiter w{n};
  const auto it = queue_.insert(queue_.end(), &w);
  while (!w.granted) {
    if (w.cv.wait_until(lk, until) == std::cv_status::timeout && !w.granted) {
      queue_.erase(it);
      grantLocked();  // those behind it may fit now
      return std::nullopt;
    }
  }
  return Reservation(this, n);
}

void ByteBudget::give(uint64_t n) {
  bool runHook = false;
  {
    std::lock_guard lk(mu_);
    used_ -= n;
    if (hook_ && hookBytes_ > 0 && (n >= hookBytes_ || (used_ == 0 && peak_ >= hookBytes_))) {
      runHook = true;
      peak_ = used_;
    }
    grantLocked();
  }
  if (runHook) hook_();
}

// Grants waiters in arrival order for as long as the first one fits.
void ByteBudget::grantLocked() {
  while (!queue_.empty() && queue_.front()->n <= cap_ - used_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    used_ += w->n;
    peak_ = std::max(peak_, used_);
    ++reservations_;
    w->granted = true;
    w->cv.notify_one();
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
