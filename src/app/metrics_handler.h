// The /metrics endpoint: everything in the registry, in the format the
// scraper asks for, gzip-compressed when it accepts that.
#pragma once

#include "http/handler.h"
#include "metrics/metrics_scrape.h"
#include "metrics/registry.h"

namespace lpa {

// Serves the process-wide registry, counted in the process-wide scrape metrics.
void handleMetrics(http::ResponseWriter& w, http::Request& r);

// The same for a given registry and scrape metrics; both must outlive the handler.
http::Handler makeMetricsHandler(const metrics::Registry& registry, metrics::ScrapeMetrics& scrapes);

}  // namespace lpa
