// The metrics folder: the metric objects, the registry, the collectors of the
// process's own figures and the exposition formats. It depends on common/ only.
//
// The registry: collectors that produce metric families, gathered and sorted
// by name at each scrape. It knows no collector; start-up registers them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace lpa::metrics {

// Values match the MetricType enum of the protocol-buffer exposition format.
enum class MetricType { counter = 0, gauge = 1, summary = 2, untyped = 3, histogram = 4 };

struct LabelPair {
  std::string name;
  std::string value;
};

struct Bucket {
  uint64_t cumulativeCount = 0;
  double upperBound = 0;
};

// One series of a family: counter, gauge and untyped use `value`; summary
// and histogram use sampleCount/sampleSum (and histogram `buckets`, without
// the +Inf bucket, which equals sampleCount).
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::untyped;
  std::vector<Metric> metrics;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector may produce.
  virtual std::vector<std::string> describe() const = 0;
  // Appends the current families. May be called from several threads at once.
  virtual Status collect(std::vector<MetricFamily>& out) const = 0;
};

class Registry {
 public:
  // Registers a collector; fails for an invalid or already registered name
  // (nothing of the collector is registered then).
  Status registerCollector(std::shared_ptr<const Collector> c);

  // Collects every collector; families sorted by name, series of a family
  // sorted by their label values. Fails when a collector fails or produces a
  // family twice or under an invalid name.
  Result<std::vector<MetricFamily>> gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::set<std::string> names_;
  // The families of the last gathering, to size the next one's list.
  mutable std::atomic<size_t> lastCount_{0};
};

}  // namespace lpa::metrics
