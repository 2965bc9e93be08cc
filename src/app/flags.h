// The command line: seven options, parsed once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lpa {

// The option values; the member initialisers are the defaults.
struct Options {
  std::string listenAddress = ":9268";                             // -web.listen-address
  std::string configFile;                                          // -config.file
  std::string webConfigFile;                                       // -web.config.file (empty: plain HTTP)
  std::string metricsExportPrefix = "lumrin_prometheus_adapter_";  // -metrics.export.prefix
  bool makeConfig = false;                                         // -config.make
  bool printVersion = false;                                       // -version
  // How long a stop signal leaves the requests in progress to end before
  // they are cancelled
  std::chrono::steady_clock::duration drainTime = std::chrono::seconds(30);  // -shutdown.drain-time
};

// What parsing decided. For `run` the options are filled; for `help` and
// `error` the caller writes `text` to standard error and exits with
// `exitStatus` (0 for help, 2 for an error).
struct ParseOutcome {
  enum class Kind { run, help, error };
  Kind kind = Kind::run;
  Options options;
  std::string text;
  int exitStatus = 0;
};

// Parses `args` (the arguments after the program name). `program` is the
// name the process was invoked by, used in the usage text.
ParseOutcome parseCommandLine(std::string_view program, const std::vector<std::string>& args);

// The usage text: "Usage of <program>:" and one entry per option, in byte
// order of the option names.
std::string usageText(std::string_view program);

}  // namespace lpa
