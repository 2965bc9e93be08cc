// The program's entry: the start-up steps in their fixed order, serving,
// and the end of the process.
#pragma once

#include <string_view>

namespace lpa {

inline constexpr std::string_view adapterVersion = "0.5.1";

// Runs the process from start-up to the end of serving; returns the exit
// status (0 after -version, -config.make, -h and when serving has ended;
// 2 for a command-line error).
int runAdapter(int argc, char** argv);

}  // namespace lpa
