#include "app/request_metrics.h"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "metrics/gauge_collector.h"

namespace lpa {

namespace {

constexpr int kFirstErrorStatus = 400;

// Forwards everything to the server's writer and notes the status that the
// response carries.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}

  void setHeader(std::string_view name, std::string_view value) override { inner_.setHeader(name, value); }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.write(data);
  }
  bool headerWritten() const override { return inner_.headerWritten(); }

  // What the server sends: a handler that set no status is answered 200,
  // one that failed with an exception 500.
  int status(bool failed) const { return status_ != 0 ? status_ : failed ? 500 : 200; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

// The counters of one route by status, each looked up in the family once:
// the family takes a lock and a map lookup, and the counter it gives stays
// valid as long as the family, so the requests after the first of a status
// count without either.
class RouteCounts {
 public:
  RouteCounts(std::string path, metrics::CounterFamily& requests) : path_(std::move(path)), requests_(requests) {}

  metrics::Counter& forStatus(int status) {
    if (status < kLowest || status > kHighest) return lookUp(status);
    std::atomic<metrics::Counter*>& slot = byStatus_[static_cast<size_t>(status - kLowest)];
    metrics::Counter* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) {
      c = &lookUp(status);  // two threads may both look up: the family gives both the same counter
      slot.store(c, std::memory_order_release);
    }
    return *c;
  }

 private:
  static constexpr int kLowest = 100;
  static constexpr int kHighest = 599;

  metrics::Counter& lookUp(int status) { return requests_.withLabels({path_, std::to_string(status)}); }

  std::string path_;
  metrics::CounterFamily& requests_;
  std::array<std::atomic<metrics::Counter*>, kHighest - kLowest + 1> byStatus_{};
};

// Counts when the handler is left, whichever way.
class CountOnExit {
 public:
  CountOnExit(const StatusRecorder& w, RouteCounts& counts, metrics::Counter* failed)
      : w_(w), counts_(counts), failed_(failed), exceptions_(std::uncaught_exceptions()) {}
  ~CountOnExit() {
    const int status = w_.status(std::uncaught_exceptions() > exceptions_);
    counts_.forStatus(status).inc();
    if (failed_ && status >= kFirstErrorStatus) failed_->inc();
  }
  CountOnExit(const CountOnExit&) = delete;
  CountOnExit& operator=(const CountOnExit&) = delete;

 private:
  const StatusRecorder& w_;
  RouteCounts& counts_;
  metrics::Counter* failed_;
  int exceptions_;
};

}  // namespace

Result<std::shared_ptr<metrics::CounterFamily>> registerRequestCounts(metrics::Registry& registry,
                                                                      std::string_view prefix) {
  auto family = std::make_shared<metrics::CounterFamily>(std::string(prefix) + std::string(kRequestsSuffix),
                                                         kRequestsHelp, std::vector<std::string>{"handler", "code"});
  if (auto st = registry.registerCollector(family); !st) return st.error();
  return family;
}

std::function<void(std::string_view target, int status)> refusalCounter(metrics::CounterFamily& requests,
                                                                        std::vector<RouteFailures> routes) {
  return [&requests, routes = std::move(routes)](std::string_view target, int status) {
    const std::string path = http::canonicalPath(target.substr(0, target.find('?')));
    auto find = [&routes](std::string_view p) -> const RouteFailures* {
      for (const RouteFailures& r : routes)
        if (r.path == p) return &r;
      return nullptr;
    };
    const RouteFailures* route = find(path);
    if (!route) route = find("/");  // the landing page takes every other path
    if (!route) return;
    requests.withLabels({route->path, std::to_string(status)}).inc();
    if (route->failed && status >= kFirstErrorStatus) route->failed->inc();
  };
}

std::atomic<int64_t>& RequestsInFlight::forRoute(const std::string& path) {
  std::lock_guard lk(mu_);
  auto& slot = counts_[path];
  if (!slot) slot = std::make_unique<std::atomic<int64_t>>(0);
  return *slot;
}

std::vector<metrics::Metric> RequestsInFlight::series() const {
  std::shared_lock lk(mu_);
  std::vector<metrics::Metric> out;
  out.reserve(counts_.size());
  for (const auto& [path, count] : counts_)
    out.push_back(
        metrics::gaugeSeries({{"handler", path}}, static_cast<double>(count->load(std::memory_order_relaxed))));
  return out;
}

Status registerRequestsInFlight(metrics::Registry& registry, std::string_view prefix,
                                std::shared_ptr<const RequestsInFlight> inFlight) {
  return registry.registerCollector(metrics::makeGaugeCollector(
      std::string(prefix) + std::string(kInFlightSuffix), "How many HTTP requests each route is answering now.",
      [inFlight = std::move(inFlight)] { return inFlight->series(); }));
}

namespace {

// Counts a request in progress from construction to destruction.
class InFlightScope {
 public:
  explicit InFlightScope(std::atomic<int64_t>* count) : count_(count) {
    if (count_) count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlightScope() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  InFlightScope(const InFlightScope&) = delete;
  InFlightScope& operator=(const InFlightScope&) = delete;

 private:
  std::atomic<int64_t>* count_;
};

}  // namespace

http::Handler countedRoute(const std::string& path, http::Handler inner, metrics::CounterFamily& requests,
                           metrics::Counter* failed, std::atomic<int64_t>* inFlight) {
  auto counts = std::make_shared<RouteCounts>(path, requests);
  return [counts = std::move(counts), inner = std::move(inner), failed, inFlight](http::ResponseWriter& w,
                                                                                  http::Request& r) {
    InFlightScope busy(inFlight);
    StatusRecorder recorder(w);
    CountOnExit count(recorder, *counts, failed);
    inner(recorder, r);
  };
}

}  // namespace lpa
