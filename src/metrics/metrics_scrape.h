// The metrics of the /metrics endpoint itself: scrapes by status code and
// scrapes in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace lpa::metrics {

inline constexpr const char* kScrapesTotalName = "promhttp_metric_handler_requests_total";
inline constexpr const char* kScrapesInFlightName = "promhttp_metric_handler_requests_in_flight";

struct ScrapeMetrics {
  std::atomic<int64_t> inFlight{0};
  Counter code200;
  Counter code500;
  Counter code503;

  // Counts a finished scrape under its status (codes other than these three
  // are not produced by the handler).
  void finished(int status);
};

std::shared_ptr<const Collector> makeScrapeCollector(const ScrapeMetrics& m);

}  // namespace lpa::metrics
