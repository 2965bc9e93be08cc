// The dispatch folder: failover over the database endpoints. It depends on
// common/ and lumrin/.
//
// The failover dispatcher: spreads writes and reads over the endpoints in
// round-robin order, retries a failed attempt on the next endpoint, and
// gives up after the attempt limit or the overall deadline. Each failed
// attempt that it moves past is logged, and every attempt's outcome is
// told to an observer. A read refused by its own limits is the request's
// outcome, not a failed attempt: it is returned at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/database.h"
#include "lumrin/records.h"

namespace lpa::dispatch {

inline constexpr const char* kNoEndpoints = "no endpoints available";

// The text of a request whose attempts all failed: the final error, and for
// two or more attempts " (previously: e1; e2)" with the earlier ones.
std::string failoverText(const std::vector<Error>& attempts);

enum class AttemptOutcome { ok, error, timeout };

// "ok", "error", "timeout".
std::string_view outcomeName(AttemptOutcome o);

// A failed attempt whose error a deadline caused (its own time-out, the
// connect time-out or the overall deadline) is a time-out: its text holds
// the context's "context deadline exceeded", as the last step's reason or
// inside the connect's ("dial error (timeout: context deadline exceeded)").
// Any other failure is an error.
AttemptOutcome classify(const Error& e);

// Learns the outcome of every attempt, on the request's thread, once it
// ends. An attempt that ended in a read's refusal is not told: the endpoint
// neither failed nor answered the read. Must be thread-safe and must not
// block.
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
};

// The endpoint for pick value `pick` among `tried.size()` endpoints: the
// round-robin position pick modulo the count, unless this request has
// already tried it while another is untried; then the first untried one
// after it in list order. So requests that do not overlap follow the
// counter exactly, and one request never meets the same endpoint twice
// before it has met them all, whatever other requests picked meanwhile.
size_t chooseEndpoint(uint64_t pick, const std::vector<bool>& tried);

class Dispatcher final : public Database {
 public:
  // The endpoints must end every blocking call at their context's deadline
  // or cancellation (the database endpoints do): an attempt runs on the
  // calling thread, and the dispatch returns when its attempt does.
  Dispatcher(std::vector<std::shared_ptr<const Database>> endpoints, int attemptLimit,
             Clock::duration deadline = std::chrono::seconds(60), DispatchOptions options = {});

  // Runs the request on the endpoints, one attempt at a time on the calling
  // thread, each under a context that ends at the overall deadline or when
  // `ctx` does. A failed attempt that is followed by another is logged at
  // warn with the endpoint's name, the attempt number and the error (the
  // last one is the caller's to report). Returns the first success (for a
  // read also its refusal), the failover error after the last allowed
  // attempt, or the context's error once the overall deadline passes or
  // `ctx` ends.
  Result<WriteOutcome> write(const Context& ctx, const LumrinWriteRequest& batch) const override;
  Result<ReadOutcome> read(const Context& ctx, const LumrinReadRequest& query) const override;

  // Number of picks so far (the pick counter).
  uint64_t picks() const { return counter_.load(std::memory_order_relaxed); }

 private:
  // The failover loop of both operations; `call` runs one attempt on an
  // endpoint.
  template <class Outcome, class Call>
  Result<Outcome> dispatch(const Context& ctx, const Call& call) const;
  // One attempt on endpoint `index`, its outcome told to the observer; an
  // exception from the endpoint is a failed attempt.
  template <class Outcome, class Call>
  Result<Outcome> attempt(size_t index, const Context& actx, const Call& call) const noexcept;

  std::vector<std::shared_ptr<const Database>> endpoints_;
  DispatchOptions options_;
  mutable std::atomic<uint64_t> counter_{0};
  int attemptLimit_ = 0;
  Clock::duration deadline_{};
};

}  // namespace lpa::dispatch
