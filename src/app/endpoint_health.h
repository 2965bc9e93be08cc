// Whether the database endpoints answer, as the pools' own probes found
// (each pool makes sure its server answered within the probe period), and
// what is read from it: the pool gauges of every endpoint, endpoint_up, and
// the routes /-/healthy and /-/ready. A probe of the routes sends nothing to
// the database.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/handler.h"
#include "lumrin/endpoint.h"
#include "metrics/registry.h"

namespace lpa {

// How often each pool makes sure that its server answers, and how long an
// answer counts.
inline constexpr std::chrono::seconds kEndpointProbePeriod{1};
inline constexpr std::chrono::seconds kEndpointAnswerWindow{5};

inline constexpr std::string_view kHealthyText = "Lumrin Prometheus Adapter is Healthy.\n";
inline constexpr std::string_view kReadyText = "Lumrin Prometheus Adapter is Ready.\n";

struct WatchedEndpoint {
  std::string name;  // "host:port", as in the metrics
  std::shared_ptr<lumrin::LumrinEndpoint> target;
};

class EndpointHealth {
 public:
  explicit EndpointHealth(std::vector<WatchedEndpoint> endpoints) : endpoints_(std::move(endpoints)) {}

  // Has every endpoint's pools probe their server and creates them.
  Status watch() const;

  // Whether the endpoint at `index` answers now: one of its pools' servers
  // answered within the window, and nothing failed since.
  bool answers(size_t index) const;
  // The names of the endpoints that do not answer now, in file order.
  std::vector<std::string> failing() const;
  bool ready() const { return failing().size() < endpoints_.size(); }

  const std::vector<WatchedEndpoint>& endpoints() const { return endpoints_; }

 private:
  std::vector<WatchedEndpoint> endpoints_;
};

// Registers pool_connections_in_use, pool_connections_idle,
// pool_waiting_requests, pool_max_connections (by endpoint and pool) and
// endpoint_up (by endpoint) under `prefix`, read from `health` at scrape
// time. The registry does not keep `health` (nor its endpoints' pools)
// alive: once it has gone, the families are empty.
Status registerEndpointGauges(metrics::Registry& registry, std::string_view prefix,
                              std::shared_ptr<const EndpointHealth> health);

// /-/healthy: 200 with kHealthyText while the process serves.
void handleHealthy(http::ResponseWriter& w, http::Request& r);

// /-/ready: 200 with kReadyText while at least one endpoint answers, 503
// naming the endpoints that do not otherwise. Both answer GET and HEAD
// only (405 for another method).
http::Handler readyHandler(std::shared_ptr<const EndpointHealth> health);

}  // namespace lpa
