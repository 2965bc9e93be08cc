// Counting what every route answers: each request that reaches a route is
// counted under the route's path and the status it was answered with, and a
// request answered with an error status (400 and above) also on the route's
// failure counter, when it has one.
#pragma once

#include <string>

#include "http/handler.h"
#include "metrics/metrics.h"
#include "metrics/request_counts.h"

namespace lpa {

// `inner`, counted in `counts` under `path` (and on `failed` for an error
// status). The objects given must outlive the handler.
http::Handler countedRoute(const std::string& path, http::Handler inner, metrics::RequestCounts& counts,
                           metrics::Counter* failed = nullptr);

}  // namespace lpa
