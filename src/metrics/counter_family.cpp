#include "metrics/counter_family.h"

namespace lpa::metrics {

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

Counter& CounterFamily::withLabels(const std::vector<std::string>& values) {
  std::vector<std::string> key(labelNames_.size());
  for (size_t i = 0; i < key.size() && i < values.size(); ++i) key[i] = values[i];
  std::lock_guard lk(mu_);
  auto& slot = counters_[std::move(key)];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Status CounterFamily::collect(std::vector<MetricFamily>& out) const {
  // Only the map is read under the lock: its entries stay where they are
  // for the family's lifetime, so the series are built outside it, and
  // concurrent scrapes and first uses of a label set do not queue on it.
  std::vector<std::pair<const std::vector<std::string>*, const Counter*>> entries;
  {
    std::lock_guard lk(mu_);
    entries.reserve(counters_.size());
    for (const auto& [values, counter] : counters_) entries.emplace_back(&values, counter.get());
  }
  MetricFamily f{name_, help_, MetricType::counter, {}};
  f.metrics.reserve(entries.size());
  for (const auto& [values, counter] : entries) {
    Metric m;
    m.labels.reserve(labelNames_.size());
    for (size_t i = 0; i < labelNames_.size(); ++i) m.labels.push_back({labelNames_[i], (*values)[i]});
    m.value = counter->value();
    f.metrics.push_back(std::move(m));
  }
  out.push_back(std::move(f));
  return {};
}

}  // namespace lpa::metrics
