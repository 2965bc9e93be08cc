/*
 * Wraps a caller's function as a collector, so that each collect() runs the function and publishes
 * what it returns as one gauge family. The collector keeps no values between calls.
 */
#include "metrics/gauge_collector.h"

#include <utility>

namespace lpa::metrics {

namespace {

class GaugeCollector final : public Collector {
 public:
  GaugeCollector(std::string name, std::string help, GaugeReader read)
      : name_(std::move(name)), help_(std::move(help)), read_(std::move(read)) {}

  std::vector<std::string> describe() const override { return {name_}; }

  Status collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f;
    f.name = name_;
    f.help = help_;
    f.type = MetricType::gauge;
    // The reader runs before `out` is touched, so an exception from it leaves the list unchanged.
    // An empty result still publishes the family, without series.
    f.metrics = read_();
    out.push_back(std::move(f));
    return Status::ok();
  }

 private:
  std::string name_;
  std::string help_;
  GaugeReader read_;
};

}  // namespace

std::shared_ptr<const Collector> makeGaugeCollector(std::string name, std::string help, GaugeReader read) {
  return std::make_shared<GaugeCollector>(std::move(name), std::move(help), std::move(read));
}

Metric gaugeSeries(std::vector<LabelPair> labels, double value) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

}  // namespace lpa::metrics
