// The app folder: main, start-up, the command line, the handlers and the
// conversions between messages, rows and series. It may use every folder.
//
// The program's entry: the start-up steps in their fixed order, serving,
// and the end of the process.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/version.h"
#include "metrics/metrics_scrape.h"
#include "metrics/registry.h"

namespace lpa {

// Runs the process from start-up to the end of serving; returns the exit
// status (0 after -version, -config.make and -h; 1 when the configuration
// cannot be loaded or serving ends because the listener failed; 2 for a
// command-line error).
int runAdapter(int argc, char** argv);

// Registers in `registry` the collectors of the process figures, of the
// run-time figures (named with `prefix`, like the adapter's own metrics),
// and of the scrape metrics `scrapes` (which must outlive the registry).
Status registerStandardCollectors(metrics::Registry& registry, const metrics::ScrapeMetrics& scrapes,
                                  std::string_view prefix);

}  // namespace lpa
