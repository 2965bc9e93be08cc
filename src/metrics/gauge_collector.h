// Gauges read at scrape time: a family whose series a function given by the
// owner of the counts produces when /metrics is asked, so that whoever keeps
// a count keeps it as it already does, and nothing is written for the
// metric between scrapes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.h"

namespace lpa::metrics {

// Produces the series of the family, labels in the order of the family's
// label names; called from several threads at once.
using GaugeReader = std::function<std::vector<Metric>()>;

// A gauge family named `name` whose series `read` gives at each scrape.
std::shared_ptr<const Collector> makeGaugeCollector(std::string name, std::string help, GaugeReader read);

// One series with the labels `labels` (name, value pairs) and `value`.
Metric gaugeSeries(std::vector<LabelPair> labels, double value);

}  // namespace lpa::metrics
