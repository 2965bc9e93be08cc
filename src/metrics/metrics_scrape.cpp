/*
 * Counts finished scrapes by status and publishes those counts together with the number of scrapes
 * in progress. finished() updates the counters, while the collector reads them through a
 * reference, so the ScrapeMetrics object must outlive each collector made for it.
 */
#include "metrics/metrics_scrape.h"

#include <string>
#include <vector>

namespace lpa::metrics {

void ScrapeMetrics::finished(int status) {
  switch (status) {
    case 200:
      code200.inc();
      break;
    case 500:
      code500.inc();
      break;
    case 503:
      code503.inc();
      break;
    // Other statuses are dropped without a count, so a new one needs its own counter, a case here
    // and a row in collect().
    default:
      break;
  }
}

namespace {

class ScrapeCollector final : public Collector {
 public:
  explicit ScrapeCollector(const ScrapeMetrics& m) : m_(m) {}

  std::vector<std::string> describe() const override { return {kScrapesTotalName, kScrapesInFlightName}; }

  Status collect(std::vector<MetricFamily>& out) const override {
    MetricFamily total{kScrapesTotalName, "Total number of scrapes by HTTP status code.", MetricType::counter, {}};
    // A fixed table, so all three series appear from the first scrape, at 0 where nothing was
    // counted.
    const std::pair<const char*, const Counter*> codes[] = {
        {"200", &m_.code200}, {"500", &m_.code500}, {"503", &m_.code503}};
    for (const auto& [code, counter] : codes) {
      Metric m;
      m.labels.push_back({"code", code});
      m.value = counter->value();
      total.metrics.push_back(std::move(m));
    }
    out.push_back(std::move(total));

    MetricFamily inFlight{kScrapesInFlightName, "Current number of scrapes being served.", MetricType::gauge, {}};
    Metric g;
    // Each figure is loaded on its own, so the counts and this gauge need not belong to the same
    // instant.
    g.value = static_cast<double>(m_.inFlight.load(std::memory_order_relaxed));
    inFlight.metrics.push_back(std::move(g));
    out.push_back(std::move(inFlight));
    return {};
  }

 private:
  const ScrapeMetrics& m_;
};

}  // namespace

std::shared_ptr<const Collector> makeScrapeCollector(const ScrapeMetrics& m) {
  return std::make_shared<ScrapeCollector>(m);
}

}  // namespace lpa::metrics
