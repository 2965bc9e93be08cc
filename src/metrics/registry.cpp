/*
 * Keeps a list of collectors and turns their output into one sorted, checked list of metric
 * families. Registration claims a collector's described names under the mutex; gathering copies
 * the list under that mutex, then collects, checks and sorts without it. Any failure yields an
 * error in place of the families, so a caller never gets a partial list.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <atomic>

#include "metrics/metrics.h"

namespace lpa::metrics {

Status Registry::registerCollector(std::shared_ptr<const Collector> c) {
  if (!c) return Error("cannot register a null collector");
  std::vector<std::string> names = c->describe();
  std::lock_guard lk(mu_);
  // Names gather here first, which also catches one listed twice by the same collector; names_
  // changes only once all have passed.
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (!validMetricName(n)) return Error("\"" + n + "\" is not a valid metric name");
    if (names_.count(n) || !seen.insert(n).second)
      return Error("duplicate metrics collector registration attempted: \"" + n + "\" is already registered");
  }
  names_.insert(seen.begin(), seen.end());
  collectors_.push_back(std::move(c));
  return {};
}

// Compares pair by pair, so both label lists must already be sorted by name. A list that is a
// prefix of the other comes first: {a=1} before {a=1,b=2}.
static bool labelsLess(const Metric& a, const Metric& b) {
  const size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

static bool sameLabels(const Metric& a, const Metric& b) { return !labelsLess(a, b) && !labelsLess(b, a); }

Result<std::vector<MetricFamily>> Registry::gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lk(mu_);
    collectors = collectors_;
  }
  // Sized after the last gathering, so that the families are not moved
  // again and again as they come.
  std::vector<MetricFamily> fams;
  fams.reserve(lastCount_.load(std::memory_order_relaxed));
  std::string errors;
  // A failure does not stop the loop, so the error holds the text of every collector that failed,
  // one after another.
  for (const auto& c : collectors) {
    Status st = c->collect(fams);
    if (!st) {
      if (!errors.empty()) errors += "\n";
      errors += st.error().text();
    }
  }
  lastCount_.store(fams.size(), std::memory_order_relaxed);
  if (!errors.empty()) return Error(errors);
  // Families without series go before the checks below, so their names are neither validated nor
  // compared.
  std::erase_if(fams, [](const MetricFamily& f) { return f.metrics.empty(); });
  for (auto& f : fams) {
    if (!validMetricName(f.name)) return Error("collected metric \"" + f.name + "\" has an invalid name");
    for (auto& m : f.metrics) {
      std::sort(m.labels.begin(), m.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    }
    std::stable_sort(f.metrics.begin(), f.metrics.end(), labelsLess);
    // Sorting has put equal label sets side by side, so comparing neighbours finds every
    // duplicate.
    for (size_t i = 1; i < f.metrics.size(); ++i) {
      if (sameLabels(f.metrics[i - 1], f.metrics[i]))
        return Error("collected metric \"" + f.name + "\" was collected before with the same name and label values");
    }
  }
  std::stable_sort(fams.begin(), fams.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (size_t i = 1; i < fams.size(); ++i) {
    if (fams[i - 1].name == fams[i].name)
      return Error("collected metric family \"" + fams[i].name + "\" was collected more than once");
  }
  return fams;
}

}  // namespace lpa::metrics
