// The adapter's own metrics. The ten objects exist from program start (so any
// code may observe them); registerAdapterMetrics() names them with the prefix
// and puts them into the process-wide registry at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace lpa::metrics {

struct HistogramSnapshot;  // defined with the registry
struct SummarySnapshot;

// A counter without labels; only grows by 1.
class Counter {
 public:
  void inc();
  double value() const;

 private:
  friend class Registry;
  alignas(64) uint64_t count_ = 0;  // updated atomically
};

// A histogram with the eleven latency buckets 0.005 ... 10 and +Inf.
class Histogram {
 public:
  Histogram();
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;
  void observe(double v);
  // Count and sum of one consistent set of observations.
  uint64_t count() const;
  double sum() const;

  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

// A summary without quantiles: count and sum only.
class Summary {
 public:
  Summary();
  ~Summary();
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;
  void observe(double v);
  uint64_t count() const;
  double sum() const;

  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

struct AdapterMetrics {
  Histogram writeDuration;
  Counter writeErrors;
  Summary writeSamples;
  Histogram writeLumrinDuration;
  Counter writeLumrinErrors;
  Histogram readDuration;
  Counter readErrors;
  Histogram readLumrinDuration;
  Counter readLumrinErrors;
  Summary readSamples;
};

// The process-wide metric objects.
AdapterMetrics& adapterMetrics();

// Names the ten metrics with `prefix` and registers them; fails when a name
// is not a valid metric name. Called once by start-up.
Status registerAdapterMetrics(std::string_view prefix);

}  // namespace lpa::metrics
