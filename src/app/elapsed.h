// Latency measurement of the handlers, on the monotonic clock.
#pragma once

#include <chrono>

#include "common/context.h"
#include "metrics/metrics.h"

namespace lpa {

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Observes the time from its creation to the end of its scope on `h`, once,
// whichever way the scope is left.
struct ObserveDuration {
  metrics::Histogram& h;
  Clock::time_point start = Clock::now();
  ~ObserveDuration() { h.observe(secondsSince(start)); }
};

}  // namespace lpa
