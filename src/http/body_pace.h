// The time limits of one request body as it arrives: a pause no longer than
// the stall time-out, after a grace at least a minimum amount of bytes in
// every window of recent time (so that a body that holds budget and stops is
// cut within a window, whatever it sent before), and the whole body within
// its deadline.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lpa::http {

struct BodyPaceRules {
  std::chrono::milliseconds stallTimeout{30'000};
  uint64_t minRate = 0;  // bytes per second; 0: no minimum
  std::chrono::milliseconds grace{5'000};
  std::chrono::milliseconds window{5'000};
  std::chrono::milliseconds deadline{60'000};
};

// Owned by whoever reads the connection's request at the moment (its I/O
// thread, or the worker that holds the connection between two requests);
// never touched by two threads at once.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Limit { stall, rate, deadline };
  struct Due {
    Clock::time_point at;
    Limit limit;
  };

  explicit BodyPace(const BodyPaceRules& rules) : rules_(rules) {}

  // Forgets the body before (a new request).
  void reset();
  // The body's first bytes are awaited from `now` on; once only.
  void start(Clock::time_point now);
  bool started() const { return started_; }
  // `n` more body bytes were read at `now`.
  void arrived(uint64_t n, Clock::time_point now);
  // The body was not read for `d` (it waited for budget): that time is the
  // server's, and every limit moves by it.
  void paused(Clock::duration d);
  // When the body is cut if no more bytes come from `now` on, and by which
  // limit (the first to run out).
  Due due(Clock::time_point now) const;

 private:
  struct Mark {
    Clock::time_point at;  // the last read counted in it
    uint64_t total;        // body bytes read by then
  };
  Clock::time_point rateDue() const;

  BodyPaceRules rules_;
  bool started_ = false;
  Clock::time_point start_;
  uint64_t total_ = 0;
  // The reads of about the last window, oldest first, in steps of a
  // sixteenth of it at most (a read within a step joins its last mark): at
  // most 16 steps of the window and the mark before them.
  // Made with the first body the connection reads and kept for the next
  // ones: an idle connection, or one that never sent a body, holds none.
  static constexpr size_t kMarks = 18;
  std::unique_ptr<std::array<Mark, kMarks>> marks_;
  size_t first_ = 0, count_ = 0;  // the marks in use, in a ring
  Clock::time_point stepStart_;

  Mark& mark(size_t i) { return (*marks_)[(first_ + i) % kMarks]; }
  const Mark& mark(size_t i) const { return (*marks_)[(first_ + i) % kMarks]; }
};

}  // namespace lpa::http
