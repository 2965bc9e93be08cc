// Counting what every route answers: each request that reaches a route is
// counted in <prefix>http_requests_total{handler,code} under the route's
// path and the status it was answered with, and a request answered with an
// error status (400 and above) also on the route's failure counter, when it
// has one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/handler.h"
#include "metrics/counter_family.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace lpa {

inline constexpr std::string_view kRequestsSuffix = "http_requests_total";
inline constexpr const char* kRequestsHelp = "How many HTTP requests were answered, by route and status code.";

// Registers the family of requests by route and status under `prefix`.
Result<std::shared_ptr<metrics::CounterFamily>> registerRequestCounts(metrics::Registry& registry,
                                                                      std::string_view prefix);

inline constexpr std::string_view kInFlightSuffix = "http_requests_in_flight";

// The requests each route is answering now, kept by the routes' wrappers
// and read by <prefix>http_requests_in_flight{handler} at scrape time.
class RequestsInFlight {
 public:
  // The count of `path`, made on the first call; stays valid as long as
  // this object.
  std::atomic<int64_t>& forRoute(const std::string& path);
  std::vector<metrics::Metric> series() const;

 private:
  // Scrapes read the counts side by side; a route is added at start-up.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> counts_;
};

// Registers the gauge of `inFlight` under `prefix`; `inFlight` must outlive
// the registry's use of it.
Status registerRequestsInFlight(metrics::Registry& registry, std::string_view prefix,
                                std::shared_ptr<const RequestsInFlight> inFlight);

// `inner`, counted in `requests` under `path` (and on `failed` for an error
// status), and while it runs in `inFlight` when given. The objects given
// must outlive the handler.
http::Handler countedRoute(const std::string& path, http::Handler inner, metrics::CounterFamily& requests,
                           metrics::Counter* failed = nullptr, std::atomic<int64_t>* inFlight = nullptr);

// A route's path and its failure counter (none: nullptr).
struct RouteFailures {
  std::string path;
  metrics::Counter* failed = nullptr;
};

// The observer of the requests that the HTTP front end answers itself,
// before any route (a body or header over its limit, no room or no worker
// for it): each is counted like an answer of the route its path leads to
// (the path put in canonical form; "/" for any path without a route of its
// own), on that route's failure counter as well. The objects given must
// outlive the observer.
std::function<void(std::string_view target, int status)> refusalCounter(metrics::CounterFamily& requests,
                                                                        std::vector<RouteFailures> routes);

}  // namespace lpa
