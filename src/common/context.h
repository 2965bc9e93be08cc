// A cancellation context: an optional deadline plus explicit cancellation,
// inherited by child contexts. Every blocking call takes one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace lpa {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Context {
 public:
  // A context that never ends.
  static Context background();

  // A child that ends when this one ends, when `deadline` passes, or when it
  // is cancelled itself. The earlier of the two deadlines holds.
  Context withDeadline(Deadline deadline) const;
  Context withTimeout(Clock::duration timeout) const;
  // A child that ends with this one or when cancelled.
  Context withCancel() const;

  // Cancels this context and all its children ("context canceled").
  void cancel() const;

  // The effective deadline, or Deadline::max() when there is none.
  Deadline deadline() const;
  bool hasDeadline() const { return deadline() != Deadline::max(); }
  // Time left until the deadline (zero when passed; a large value when none).
  Clock::duration remaining() const;

  // True once cancelled or past the deadline.
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;

  // A file descriptor that becomes readable when the context is cancelled
  // (explicitly or through a parent). Deadlines do not make it readable:
  // pollers pass remaining() as their timeout. Valid while the context lives.
  int cancelFd() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // Deadlines do not trigger it. The returned handle unregisters on reset.
  using Registration = std::shared_ptr<void>;
  Registration onCancel(std::function<void()> fn) const;

  // Blocks until the context is done.
  void wait() const;
  // Blocks until done or `until` passes; true when done.
  bool waitUntil(Deadline until) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The error texts of an ended context.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace lpa
