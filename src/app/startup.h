// The app folder: main, start-up, the command line, the handlers and the
// conversions between messages, rows and series. It may use every folder.
//
// The program's entry: the start-up steps in their fixed order, serving,
// and the end of the process.
#pragma once

#include "common/error.h"
#include "common/version.h"
#include "metrics/registry.h"

namespace lpa {

// Runs the process from start-up to the end of serving; returns the exit
// status (0 after -version, -config.make, -h and when serving has ended;
// 2 for a command-line error).
int runAdapter(int argc, char** argv);

// Registers the collectors of the process and run-time figures and of the
// process-wide scrape metrics in `registry`.
Status registerStandardCollectors(metrics::Registry& registry);

}  // namespace lpa
