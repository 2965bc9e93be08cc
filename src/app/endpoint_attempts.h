// The per-endpoint attempt counters: the dispatcher's observer, counting
// every attempt into <prefix>endpoint_attempts_total{endpoint,outcome}.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dispatch/dispatcher.h"
#include "metrics/counter_family.h"
#include "metrics/registry.h"

namespace lpa {

inline constexpr std::string_view kEndpointAttemptsSuffix = "endpoint_attempts_total";

// The name of an endpoint in log lines and metrics: "host:port", an IPv6
// address in brackets.
std::string endpointName(const std::string& host, uint16_t port);

class EndpointAttemptCounters final : public dispatch::AttemptObserver {
 public:
  // Makes the family's series for every endpoint and outcome (all at 0),
  // so that a dashboard sees a dead endpoint from its first failure.
  EndpointAttemptCounters(std::shared_ptr<metrics::CounterFamily> family, const std::vector<std::string>& names);

  void attemptEnded(size_t endpoint, dispatch::AttemptOutcome outcome) override;

 private:
  std::shared_ptr<metrics::CounterFamily> family_;
  std::vector<std::array<metrics::Counter*, 3>> counters_;  // by endpoint, then outcome
};

// Registers the family under `prefix` in `registry` and returns the
// observer for the dispatcher.
Result<std::shared_ptr<EndpointAttemptCounters>> registerEndpointAttempts(metrics::Registry& registry,
                                                                          std::string_view prefix,
                                                                          const std::vector<std::string>& names);

}  // namespace lpa
