// The adapter's own metrics: the eleven objects of AdapterMetrics, owned by
// the application and handed to the code that observes them;
// registerAdapterMetrics() names them with the prefix and puts them into the
// application's registry at start-up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace lpa::metrics {

class Registry;

// The upper bounds of the latency histograms, in seconds; +Inf is implicit.
inline constexpr std::array<double, 11> kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr std::size_t kBucketCount = kLatencyBuckets.size() + 1;  // with +Inf

// Count, sum and cumulative bucket counts of one and the same set of
// observations; cumulative.back() is the +Inf bucket and equals count.
struct HistogramSnapshot {
  uint64_t count = 0;
  double sum = 0;
  std::array<uint64_t, kBucketCount> cumulative{};
};

struct SummarySnapshot {
  uint64_t count = 0;
  double sum = 0;
};

// A counter without labels; only grows by 1.
class Counter {
 public:
  void inc();
  void add(uint64_t n);
  double value() const;

 private:
  alignas(64) std::atomic<uint64_t> count_{0};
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
  // Everything of one consistent set of observations.
  HistogramSnapshot snapshot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A summary without quantiles: count and sum only.
class Summary {
 public:
  Summary();
  ~Summary();
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;
  void observe(double v);
  // `count` observations whose values add up to `sum`, as one: a reader
  // sees all of them or none.
  void observeMany(uint64_t count, double sum);
  uint64_t count() const;
  double sum() const;
  SummarySnapshot snapshot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct AdapterMetrics {
  Histogram writeDuration;
  Counter writeErrors;
  Summary writeSamples;
  Histogram writeLumrinDuration;
  Counter writeLumrinErrors;
  Counter writeDroppedHistogramSamples;
  Histogram readDuration;
  Counter readErrors;
  Histogram readLumrinDuration;
  Counter readLumrinErrors;
  Summary readSamples;
};

// True when `name` matches [a-zA-Z_:][a-zA-Z0-9_:]*.
bool validMetricName(std::string_view name);

// Names the eleven metrics of `objects` with `prefix` and registers them in
// `registry`; fails when a name is not a valid metric name. Both must
// outlive the registration.
Status registerAdapterMetrics(Registry& registry, AdapterMetrics& objects, std::string_view prefix);

}  // namespace lpa::metrics
