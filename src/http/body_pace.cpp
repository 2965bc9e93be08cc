#include "http/body_pace.h"

#include <algorithm>

namespace lpa::http {

void BodyPace::reset() {
  started_ = false;
  total_ = 0;
  first_ = count_ = 0;
}

void BodyPace::start(Clock::time_point now) {
  if (started_) return;
  started_ = true;
  start_ = now;
  if (!marks_) marks_ = std::make_unique<std::array<Mark, kMarks>>();
}

void BodyPace::arrived(uint64_t n, Clock::time_point now) {
  if (n == 0 || !started_) return;
  total_ += n;
  if (count_ > 0 && now - stepStart_ < rules_.window / 16) {
    mark(count_ - 1) = {now, total_};
  } else {
    if (count_ == kMarks) {
      // Not reached while steps last a sixteenth of the window; the oldest
      // mark goes, which only makes the rule milder.
      first_ = (first_ + 1) % kMarks;
      --count_;
    }
    ++count_;
    mark(count_ - 1) = {now, total_};
    stepStart_ = now;
  }
  // Kept: the last mark a window ago or earlier (what the body had then),
  // and all after it.
  while (count_ >= 2 && mark(1).at <= now - rules_.window) {
    first_ = (first_ + 1) % kMarks;
    --count_;
  }
}

void BodyPace::paused(Clock::duration d) {
  if (!started_) return;
  start_ += d;
  stepStart_ += d;
  for (size_t i = 0; i < count_; ++i) mark(i).at += d;
}

// The first moment after the grace at which the last window would hold
// fewer than minRate × window bytes if none came any more: a window after
// the mark from which on the body has less than that.
BodyPace::Clock::time_point BodyPace::rateDue() const {
  const auto graceEnd = start_ + rules_.grace;
  const uint64_t need = rules_.minRate * static_cast<uint64_t>(rules_.window.count()) / 1000;
  if (total_ < need || count_ == 0) return graceEnd;
  const uint64_t before = total_ - need;  // what the body must have had a window ago, at most
  for (size_t i = 0; i < count_; ++i) {
    const Mark& m = mark(i);
    if (m.total > before) return std::max<Clock::time_point>(graceEnd, m.at + rules_.window);
  }
  return graceEnd;  // not reached: the last mark holds total_
}

BodyPace::Due BodyPace::due(Clock::time_point now) const {
  Due d{now + rules_.stallTimeout, Limit::stall};
  if (rules_.minRate > 0) {
    auto behind = rateDue();
    if (behind < d.at) d = {behind, Limit::rate};
  }
  if (start_ + rules_.deadline < d.at) d = {start_ + rules_.deadline, Limit::deadline};
  return d;
}

}  // namespace lpa::http
