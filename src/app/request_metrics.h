// Counting what every route answers: each request that reaches a route is
// counted in <prefix>http_requests_total{handler,code} under the route's
// path and the status it was answered with, and a request answered with an
// error status (400 and above) also on the route's failure counter, when it
// has one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// `inner`, counted in `requests` under `path` (and on `failed` for an error
// status). The objects given must outlive the handler.
http::Handler countedRoute(const std::string& path, http::Handler inner, metrics::CounterFamily& requests,
                           metrics::Counter* failed = nullptr);

}  // namespace lpa
