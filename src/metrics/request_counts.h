// Requests answered, by route and HTTP status code: one counter family with
// the labels "handler" (the route's path) and "code".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace lpa::metrics {

inline constexpr const char* kRequestsSuffix = "http_requests_total";
inline constexpr const char* kRequestsHelp = "How many HTTP requests were answered, by route and status code.";

// The counts of one route. Codes outside 100..599 are not counted.
class RouteCounts {
 public:
  explicit RouteCounts(std::string handler) : handler_(std::move(handler)) {}
  void count(int status);
  uint64_t value(int status) const;
  const std::string& handler() const { return handler_; }

 private:
  static constexpr int kFirst = 100;
  static constexpr int kLast = 599;
  std::string handler_;
  std::array<std::atomic<uint64_t>, kLast - kFirst + 1> byCode_{};
};

class RequestCounts {
 public:
  // The counts of `handler`, made on first use; the reference stays valid
  // as long as this object. Routes are added at start-up; counting needs no
  // lock.
  RouteCounts& route(std::string_view handler);

  // Calls `f(handler, code, value)` for every code counted at least once,
  // routes in the order they were added, codes ascending.
  template <class F>
  void forEach(F&& f) const;

 private:
  mutable std::mutex mu_;
  std::deque<RouteCounts> routes_;  // stable addresses
};

// The process-wide request counts.
RequestCounts& requestCounts();

// The family `name` over `counts`, which must outlive the collector.
std::shared_ptr<const Collector> makeRequestCollector(const RequestCounts& counts, std::string name);

template <class F>
void RequestCounts::forEach(F&& f) const {
  std::lock_guard lk(mu_);
  for (const RouteCounts& r : routes_) {
    for (int code = 100; code <= 599; ++code) {
      if (const uint64_t v = r.value(code)) f(r.handler(), code, v);
    }
  }
}

}  // namespace lpa::metrics
