/*
 * Keeps one body's share of the shared byte budget: held_ counts the bytes in hand, pending_ those
 * a wait has asked for, and waiter_ marks a wait not yet settled. A grant moves pending_ into
 * held_ only on the executor, so for a moment the budget has given bytes that held_ does not show;
 * cancel() and abandon() allow for that gap.
 */
#include "http/body_reservation.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "http/limits.h"

namespace lpa::http {

namespace asio = boost::asio;

BodyReservation::BodyReservation(ByteBudget& budget, const Executor& exec) : budget_(budget), timer_(exec) {}

BodyReservation::~BodyReservation() {
  if (waiter_) (void)budget_.cancel(waiter_);
  release();
}

size_t BodyReservation::target(uint64_t have) const {
  uint64_t target = std::max<uint64_t>(2 * held_, have + kBodyFirstReserve);
  return static_cast<size_t>(std::min<uint64_t>(target, std::max<uint64_t>(total_, have)));
}

// Grows before the room runs out. With F for kBodyFirstReserve, held_ 4F and `have` 3.6F: 3.6F +
// 0.5F exceeds 4F, so the target is max(8F, 4.6F) = 8F, cut to the body's length and the capacity.
std::optional<size_t> BodyReservation::step(uint64_t have) const {
  if (holdsAll() || have + kBodyFirstReserve / 2 <= held_) return std::nullopt;
  return std::min<size_t>(target(have), capacity());
}

size_t BodyReservation::readRoom(uint64_t have, size_t read) const {
  if (holdsAll()) return read;
  // `have` must not exceed held_ here, or the unsigned subtraction wraps.
  return std::min<size_t>(read, held_ - static_cast<size_t>(have));
}

bool BodyReservation::holdsAll() const { return held_ >= std::min<uint64_t>(total_, budget_.capacity()); }

bool BodyReservation::tryHold(size_t total) {
  total = std::min(total, capacity());
  if (held_ >= total) return true;
  size_t more = total - held_;
  if (!budget_.tryAcquire(more)) return false;
  held_ += more;
  return true;
}

void BodyReservation::wait(size_t total, std::chrono::milliseconds bound, const std::shared_ptr<void>& owner,
                           std::function<void()> granted, std::function<void()> timedOut) {
  total = std::min(total, capacity());
  const size_t more = total - held_;
  pending_ = more;
  waitStart_ = std::chrono::steady_clock::now();
  std::weak_ptr<void> weak = owner;
  auto exec = timer_.get_executor();
  // The grant may find this object gone, so it reaches the budget by its own pointer.
  ByteBudget* budget = &budget_;
  waiter_ = budget_.enqueue(more, [this, weak, exec, budget, more, granted = std::move(granted)] {
    auto keep = weak.lock();
    if (!keep) {
      budget->release(more);  // the owner is gone: nobody holds them
      return;
    }
    asio::post(exec, [this, keep, granted] {
      // abandon() has already counted these bytes and given them back; adding them here would
      // release them twice.
      if (!waiter_) return;
      waiter_.reset();
      held_ += pending_;
      pending_ = 0;
      timer_.cancel();
      granted();
    });
  });
  if (!waiter_) return;
  timer_.expires_after(bound);
  timer_.async_wait([this, keep = owner, timedOut = std::move(timedOut)](const boost::system::error_code& ec) {
    if (ec || !waiter_) return;
    timedOut();
  });
}

bool BodyReservation::cancel() {
  // On false, waiter_ and pending_ stay as they are, for the posted grant to settle.
  if (!budget_.cancel(waiter_)) return false;
  waiter_.reset();
  pending_ = 0;
  return true;
}

void BodyReservation::abandon() {
  timer_.cancel();
  if (waiter_ && !budget_.cancel(waiter_)) {
    // Granted, with the grant still on its way: it finds no waiter.
    held_ += pending_;
  }
  waiter_.reset();
  pending_ = 0;
  release();
}

void BodyReservation::release() {
  budget_.release(held_);
  held_ = 0;
}

}  // namespace lpa::http
