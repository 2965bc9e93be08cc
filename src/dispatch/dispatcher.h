// The dispatch folder: failover over the database endpoints. It depends on
// common/ and lumrin/.
//
// The failover dispatcher: spreads requests over the endpoints in round-robin
// order, retries a failed attempt on the next endpoint, and gives up after
// the attempt limit or the overall deadline. Each failed attempt that it
// moves past is logged, and every attempt's outcome is told to an observer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_pool.h"
#include "lumrin/records.h"

namespace lpa::dispatch {

inline constexpr const char* kNoEndpoints = "no endpoints available";

// The text of a request whose attempts all failed: the final error, and for
// two or more attempts " (previously: e1; e2)" with the earlier ones.
std::string failoverText(const std::vector<Error>& attempts);

enum class AttemptOutcome { ok, error, timeout };

// "ok", "error", "timeout".
std::string_view outcomeName(AttemptOutcome o);

// An attempt's error that a deadline caused (its own time-out, the
// connect time-out or the overall deadline) is a time-out: its text holds
// the context's "context deadline exceeded", as the last step's reason or
// inside the connect's ("dial error (timeout: context deadline exceeded)").
AttemptOutcome classify(const Result<LumrinResult>& r);

// Learns the outcome of every attempt, on the attempt's own thread, once
// it ends: also an attempt that ends after its request stopped waiting.
// Must be thread-safe and must not block.
class AttemptObserver {
 public:
  virtual ~AttemptObserver() = default;
  virtual void attemptEnded(size_t endpoint, AttemptOutcome outcome) = 0;
};

struct DispatchOptions {
  // Per endpoint, the name in log lines (host and port, never a password);
  // "endpoint N" (0-based) where missing.
  std::vector<std::string> names{};
  std::shared_ptr<AttemptObserver> observer{};  // may be null
  // Where attempts run; null: the process-wide attempt pool, which gives
  // each attempt an idle or new thread at once (up to 2,048 at a time) or
  // fails it at once with "cannot start attempt: ...".
  std::shared_ptr<ThreadPool> attemptPool{};
  // Runs each attempt on the calling thread instead, saving the two
  // hand-overs between threads that every request would otherwise pay.
  // Only for endpoints that end every blocking call at their context's
  // deadline or cancellation (the database endpoints do): the dispatch then
  // returns when its attempt does, which is what it waits for anyway.
  bool inlineAttempts = false;
};

// The endpoint for pick value `pick` among `tried.size()` endpoints: the
// round-robin position pick modulo the count, unless this request has
// already tried it while another is untried; then the first untried one
// after it in list order. So requests that do not overlap follow the
// counter exactly, and one request never meets the same endpoint twice
// before it has met them all, whatever other requests picked meanwhile.
size_t chooseEndpoint(uint64_t pick, const std::vector<bool>& tried);

class Dispatcher {
 public:
  Dispatcher(std::vector<EndpointOperation> endpoints, int attemptLimit,
             Clock::duration deadline = std::chrono::seconds(60), DispatchOptions options = {});

  // Runs the request on the endpoints, one attempt at a time, each on a
  // task of its own (or on the calling thread, with inlineAttempts). A failed attempt that is followed by another is
  // logged at warn with the endpoint's name, the attempt number and the
  // error (the last one is the caller's to report). Returns the first
  // success, the failover error after the last allowed attempt, or the
  // context's error once the overall deadline passes or `ctx` ends. The
  // running attempt is then cancelled and given a few seconds to end, so
  // that its query is cancelled on the server before the answer; one that
  // hangs longer is left to finish by itself.
  Result<LumrinResult> operator()(const Context& ctx, const LumrinRequest& req) const;

  // Number of picks so far (the pick counter).
  uint64_t picks() const { return state_->counter.load(std::memory_order_relaxed); }

 private:
  struct State {
    std::vector<EndpointOperation> endpoints;
    DispatchOptions options;
    std::atomic<uint64_t> counter{0};
    int attemptLimit = 0;
    Clock::duration deadline{};
  };
  // One attempt on endpoint `index`, its outcome told to the observer; an
  // exception from the endpoint is a failed attempt.
  static Result<LumrinResult> runAttempt(const State& state, size_t index, const Context& actx,
                                         const LumrinRequest& req) noexcept;
  // runAttempt on a thread of the attempt pool, waited for until the
  // attempt context ends (and then a moment for it to wind down); nothing
  // when it has not ended by then.
  std::optional<Result<LumrinResult>> attemptOnPool(size_t index, const Context& actx, const LumrinRequest& req) const;

  // Shared with running attempts, so that an attempt that outlives the
  // dispatcher (or a copy of it) still finds its endpoint.
  std::shared_ptr<State> state_;
};

}  // namespace lpa::dispatch
