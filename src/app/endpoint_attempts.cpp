/*
 * Counts request attempts per endpoint and outcome. Registration creates the family and resolves
 * one counter for each pair up front, so ending an attempt costs two index steps and an increment,
 * with no label lookup.
 */
#include "app/endpoint_attempts.h"

namespace lpa {

namespace {

// A new outcome must be listed here too: attemptEnded uses its slot without checking that it was
// filled.
constexpr dispatch::AttemptOutcome kOutcomes[] = {dispatch::AttemptOutcome::ok, dispatch::AttemptOutcome::error,
                                                  dispatch::AttemptOutcome::timeout};

}  // namespace

std::string endpointName(const std::string& host, uint16_t port) {
  // Only a bare IPv6 host gets brackets, to keep its colons apart from the port: "::1" with 5432
  // gives "[::1]:5432", while "[::1]" and "db" stay as they are.
  const bool v6 = !host.empty() && host.front() != '[' && host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

EndpointAttemptCounters::EndpointAttemptCounters(std::shared_ptr<metrics::CounterFamily> family,
                                                 const std::vector<std::string>& names)
    : family_(std::move(family)) {
  for (const std::string& name : names) {
    auto& row = counters_.emplace_back();
    for (auto o : kOutcomes) {
      row[static_cast<size_t>(o)] = &family_->withLabels({name, std::string(dispatch::outcomeName(o))});
    }
  }
}

void EndpointAttemptCounters::attemptEnded(size_t endpoint, dispatch::AttemptOutcome outcome) {
  // `endpoint` is the position in the names given at construction; an index past them is ignored.
  if (endpoint < counters_.size()) counters_[endpoint][static_cast<size_t>(outcome)]->inc();
}

Result<std::shared_ptr<EndpointAttemptCounters>> registerEndpointAttempts(metrics::Registry& registry,
                                                                          std::string_view prefix,
                                                                          const std::vector<std::string>& names) {
  auto family = std::make_shared<metrics::CounterFamily>(std::string(prefix) + std::string(kEndpointAttemptsSuffix),
                                                         "Attempts of requests on each database endpoint, by outcome.",
                                                         std::vector<std::string>{"endpoint", "outcome"});
  if (auto st = registry.registerCollector(family); !st) return st.error();
  return std::make_shared<EndpointAttemptCounters>(family, names);
}

}  // namespace lpa
