/*
 * Turns the state of the endpoints' connection pools into gauges and probe answers. watch() sets
 * the pools probing; after that answers() judges a fresh snapshot of an endpoint's pools each time
 * it is asked, and failing(), the ready route and endpoint_up all build on it. No verdict is
 * stored here, so two calls close together may differ. The gauges hold the health object weakly,
 * the ready handler holds it strongly.
 */
#include "app/endpoint_health.h"

#include <functional>
#include <optional>
#include <utility>

#include "metrics/gauge_collector.h"

namespace lpa {

namespace {

using lumrin::PoolStats;

// GET and HEAD go on; another method is answered 405 here.
bool allowProbe(http::ResponseWriter& w, http::Request& r) {
  // False means that the response has been written in full, so the caller must return without
  // touching it.
  if (r.method() == "GET" || r.method() == "HEAD") return true;
  w.setHeader("Allow", "GET, HEAD");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(405);
  (void)w.write("Method Not Allowed\n");
  return false;
}

void answerText(http::ResponseWriter& w, int status, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(text);  // a client that went away is no concern here
}

bool poolUp(const std::optional<PoolStats>& s, Clock::time_point now) {
  // A pool that does not exist counts as not answering.
  return s && lumrin::poolAnswers(*s, now, kEndpointAnswerWindow);
}

// One family of the pools: `value` of each pool that exists, labelled by
// endpoint and pool.
metrics::GaugeReader poolSeries(std::weak_ptr<const EndpointHealth> watched,
                                std::function<double(const PoolStats&)> value) {
  return [watched = std::move(watched), value = std::move(value)] {
    std::vector<metrics::Metric> out;
    // The lock keeps the endpoints alive while their series are built, and is released when the
    // reader returns.
    const auto health = watched.lock();
    if (!health) return out;
    for (const WatchedEndpoint& e : health->endpoints()) {
      const lumrin::EndpointPoolStats s = lumrin::poolStats(*e.target);
      if (s.read) out.push_back(metrics::gaugeSeries({{"endpoint", e.name}, {"pool", "read"}}, value(*s.read)));
      if (s.write) out.push_back(metrics::gaugeSeries({{"endpoint", e.name}, {"pool", "write"}}, value(*s.write)));
    }
    return out;
  };
}

}  // namespace

Status EndpointHealth::watch() const {
  for (const WatchedEndpoint& e : endpoints_) {
    // The first failure ends the loop: endpoints before it are already being watched, those after
    // it are not.
    if (auto st = lumrin::watchEndpoint(*e.target, kEndpointProbePeriod); !st)
      return wrap("endpoint " + e.name, st.error());
  }
  return Status::ok();
}

bool EndpointHealth::answers(size_t index) const {
  const lumrin::EndpointPoolStats s = lumrin::poolStats(*endpoints_.at(index).target);
  // Read after the snapshot, so that an answer recorded in it does not lie ahead of this time on
  // the monotonic clock.
  const Clock::time_point now = Clock::now();
  // One pool is enough: an endpoint whose write pool fails still counts as answering while its
  // read pool does.
  return poolUp(s.read, now) || poolUp(s.write, now);
}

std::vector<std::string> EndpointHealth::failing() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < endpoints_.size(); ++i)
    if (!answers(i)) out.push_back(endpoints_[i].name);
  return out;
}

Status registerEndpointGauges(metrics::Registry& registry, std::string_view prefix,
                              std::shared_ptr<const EndpointHealth> health) {
  const std::string p(prefix);
  struct PoolGauge {
    const char* suffix;
    const char* help;
    std::function<double(const PoolStats&)> value;
  };
  const PoolGauge gauges[] = {
      {"pool_connections_in_use", "Connections of each database pool lent to a request now.",
       [](const PoolStats& s) { return static_cast<double>(s.inUse); }},
      {"pool_connections_idle", "Idle connections of each database pool.",
       [](const PoolStats& s) { return static_cast<double>(s.idle); }},
      {"pool_waiting_requests", "Requests waiting for a connection of each database pool.",
       [](const PoolStats& s) { return static_cast<double>(s.waiting); }},
      {"pool_max_connections", "The most connections each database pool holds.",
       [](const PoolStats& s) { return static_cast<double>(s.maxConns); }},
  };
  for (const PoolGauge& g : gauges) {
    // A refused family ends the registration with its error; the families registered before it are
    // not taken back here.
    if (auto st =
            registry.registerCollector(metrics::makeGaugeCollector(p + g.suffix, g.help, poolSeries(health, g.value)));
        !st)
      return st;
  }
  return registry.registerCollector(metrics::makeGaugeCollector(
      p + "endpoint_up", "1 when the database endpoint answered its pools' last probe within the last seconds.",
      [watched = std::weak_ptr<const EndpointHealth>(health)] {
        std::vector<metrics::Metric> out;
        const auto now = watched.lock();
        if (!now) return out;
        // Each endpoint gets a series, with 0 when it does not answer, whereas a pool that does
        // not exist has no series at all.
        for (size_t i = 0; i < now->endpoints().size(); ++i)
          out.push_back(metrics::gaugeSeries({{"endpoint", now->endpoints()[i].name}}, now->answers(i) ? 1.0 : 0.0));
        return out;
      }));
}

void handleHealthy(http::ResponseWriter& w, http::Request& r) {
  // Looks at no endpoint, so a database outage leaves this answer at 200.
  if (allowProbe(w, r)) answerText(w, 200, kHealthyText);
}

http::Handler readyHandler(std::shared_ptr<const EndpointHealth> health) {
  return [health = std::move(health)](http::ResponseWriter& w, http::Request& r) {
    if (!allowProbe(w, r)) return;
    // Asked once, so that the status and the names in the text come from the same verdicts;
    // ready() followed by failing() could disagree. With no endpoints configured, 0 < 0 is false
    // and the answer is 503.
    const std::vector<std::string> failing = health->failing();
    if (failing.size() < health->endpoints().size()) {
      answerText(w, 200, kReadyText);
      return;
    }
    std::string text = "Lumrin Prometheus Adapter is not ready: no database endpoint answers";
    // Two failing endpoints a:1 and b:2 give "...answers: a:1, b:2."; an empty list adds no names.
    for (size_t i = 0; i < failing.size(); ++i) text += (i == 0 ? ": " : ", ") + failing[i];
    answerText(w, 503, text + ".\n");
  };
}

}  // namespace lpa
