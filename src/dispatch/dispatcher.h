// The dispatch folder: failover over the database endpoints. It depends on
// common/ and lumrin/.
//
// The failover dispatcher: spreads requests over the endpoints in round-robin
// order, retries a failed attempt on the next endpoint, and gives up after
// the attempt limit or the overall deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/records.h"

namespace lpa::dispatch {

inline constexpr const char* kNoEndpoints = "no endpoints available";

// The text of a request whose attempts all failed: the final error, and for
// two or more attempts " (previously: e1; e2)" with the earlier ones.
std::string failoverText(const std::vector<Error>& attempts);

class Dispatcher {
 public:
  Dispatcher(std::vector<EndpointOperation> endpoints, int attemptLimit,
             Clock::duration deadline = std::chrono::seconds(60));

  // Runs the request on the endpoints, one attempt at a time, each on its
  // own thread. Returns the first success, the failover error after the last
  // allowed attempt, or the context's error once the overall deadline passes
  // or `ctx` ends (a hanging attempt is then cancelled and left to finish).
  Result<LumrinResult> operator()(const Context& ctx, const LumrinRequest& req) const;

  // Number of picks so far (the pick counter).
  uint64_t picks() const { return state_->counter.load(std::memory_order_relaxed); }

 private:
  struct State {
    std::vector<EndpointOperation> endpoints;
    std::atomic<uint64_t> counter{0};
    int attemptLimit = 0;
    Clock::duration deadline{};
  };
  // Shared with running attempts, so that an attempt that outlives the
  // dispatcher (or a copy of it) still finds its endpoint.
  std::shared_ptr<State> state_;
};

}  // namespace lpa::dispatch
