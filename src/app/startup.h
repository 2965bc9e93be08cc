// The program's entry: the start-up steps in their fixed order, serving,
// and the end of the process.
#pragma once

#include "common/version.h"

namespace lpa {

// Runs the process from start-up to the end of serving; returns the exit
// status (0 after -version, -config.make and -h; 1 when the configuration
// cannot be loaded or serving ends because the listener failed; 2 for a
// command-line error).
int runAdapter(int argc, char** argv);

}  // namespace lpa
