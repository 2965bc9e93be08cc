/*
 * Keeps a count of free bytes and a waiting line under one mutex. Bytes are deducted before a
 * waiter's callback runs, and callbacks run after unlocking, so they may call back into the
 * budget.
 */
#include "http/body_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace lpa::http {

struct BodyBudget::Waiter {
  size_t n;
  std::function<void()> granted;
};

bool BodyBudget::tryAcquire(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Refuses while anyone waits, even if `n` fits, so small reservations cannot overtake the line.
  if (!waiters_.empty() || n > free_) return false;
  free_ -= n;
  return true;
}

BodyBudget::WaiterPtr BodyBudget::enqueue(size_t n, std::function<void()> granted) {
  // Capped because a larger wait could never be met and would block the line: with a total of 100,
  // asking for 150 reserves 100.
  auto w = std::make_shared<Waiter>(Waiter{std::min(n, total_), std::move(granted)});
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiters_.empty() && w->n <= free_) {
      free_ -= w->n;
      now = true;
    } else {
      waiters_.push_back(w);
    }
  }
  // Runs before the caller has the returned pointer.
  if (now) w->granted();
  return w;
}

bool BodyBudget::cancel(const WaiterPtr& w) {
  std::vector<WaiterPtr> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    // Already granted: the bytes stay deducted until released.
    if (it == waiters_.end()) return false;
    bool first = it == waiters_.begin();
    waiters_.erase(it);
    // The one that blocked the line is gone: those behind it may fit now.
    while (first && !waiters_.empty() && waiters_.front()->n <= free_) {
      free_ -= waiters_.front()->n;
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  for (auto& g : granted) g->granted();
  return true;
}

void BodyBudget::release(size_t n) {
  if (n == 0) return;
  std::vector<WaiterPtr> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_ = std::min(total_, free_ + n);
    // Stops at the first misfit: with 50 free and waiters of 30, 40 and 10, only the 30 is
    // granted.
    while (!waiters_.empty() && waiters_.front()->n <= free_) {
      free_ -= waiters_.front()->n;
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  for (auto& g : granted) g->granted();
}

size_t BodyBudget::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

}  // namespace lpa::http
