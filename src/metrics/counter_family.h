// A family of counters told apart by the values of their labels, such as
// attempts per endpoint and outcome. A counter is made on first use and
// lives as long as the family; the family collects itself for the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace lpa::metrics {

class CounterFamily final : public Collector {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames);

  // The counter for `values`, one per label name in the order given at
  // construction (missing values are empty, extra ones ignored). The
  // reference stays valid as long as the family; callers on a hot path
  // look it up once and keep it.
  Counter& withLabels(const std::vector<std::string>& values);

  const std::string& name() const { return name_; }

  std::vector<std::string> describe() const override { return {name_}; }
  Status collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> counters_;
};

}  // namespace lpa::metrics
