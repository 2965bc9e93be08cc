/*
 * Counts answered requests per route and status code in atomics and presents them as one metric
 * family. A route's counts are looked up under the mutex once, after which counting touches only
 * its atomic slot. At a scrape the collector walks the routes under that mutex and makes one
 * series per nonzero slot.
 */
#include "metrics/request_counts.h"

#include <utility>
#include <vector>

namespace lpa::metrics {

void RouteCounts::count(int status) {
  if (status < kFirst || status > kLast) return;
  // Status 404 lands in slot 304. Relaxed order is enough because no other data is published
  // through the counter.
  byCode_[static_cast<std::size_t>(status - kFirst)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t RouteCounts::value(int status) const {
  if (status < kFirst || status > kLast) return 0;
  return byCode_[static_cast<std::size_t>(status - kFirst)].load(std::memory_order_relaxed);
}

RouteCounts& RequestCounts::route(std::string_view handler) {
  std::lock_guard lk(mu_);
  for (RouteCounts& r : routes_) {
    if (r.handler() == handler) return r;
  }
  return routes_.emplace_back(std::string(handler));
}

RequestCounts& requestCounts() {
  static RequestCounts* c = new RequestCounts();  // lives until the process ends
  return *c;
}

namespace {

class RequestCollector final : public Collector {
 public:
  RequestCollector(const RequestCounts& counts, std::string name) : counts_(counts), name_(std::move(name)) {}

  std::vector<std::string> describe() const override { return {name_}; }

  // Before the first request the family has no series, and Registry::gather() drops it.
  Status collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f{name_, kRequestsHelp, MetricType::counter, {}};
    counts_.forEach([&f](const std::string& handler, int code, uint64_t v) {
      Metric m;
      m.labels.push_back({"code", std::to_string(code)});
      m.labels.push_back({"handler", handler});
      m.value = static_cast<double>(v);
      f.metrics.push_back(std::move(m));
    });
    out.push_back(std::move(f));
    return {};
  }

 private:
  const RequestCounts& counts_;
  std::string name_;
};

}  // namespace

std::shared_ptr<const Collector> makeRequestCollector(const RequestCounts& counts, std::string name) {
  return std::make_shared<RequestCollector>(counts, std::move(name));
}

}  // namespace lpa::metrics
