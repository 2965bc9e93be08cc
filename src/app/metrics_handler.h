// The /metrics endpoint: everything in the registry, in the format the
// scraper asks for, gzip-compressed when it accepts that.
#pragma once

#include "http/handler.h"
#include "metrics/metrics_scrape.h"
#include "metrics/registry.h"

namespace lpa {

// Serves `registry`, each scrape counted in `scrapes`; both must outlive the
// handler.
http::Handler makeMetricsHandler(const metrics::Registry& registry, metrics::ScrapeMetrics& scrapes);

}  // namespace lpa
