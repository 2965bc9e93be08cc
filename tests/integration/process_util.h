// Runs the real adapter binary (or any program) for tests: arguments and
// extra environment in, standard output, standard error and exit status
// out; for a serving adapter, the port it listens on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lpa::test {

struct ProcessOutput {
  int exitStatus = -1;  // -1 when it ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessSpec {
  std::string path = LPA_BINARY_PATH;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // extra "NAME=value" entries
  std::string argv0;              // program name; `path` when empty
  std::string workDir;            // current directory; inherited when empty
};

class Process {
 public:
  // Starts the program; nullptr when it cannot be started.
  static std::unique_ptr<Process> start(const ProcessSpec& launch);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits (at most `guardSeconds`, a safety net against hanging tests) until
  // the process listens on a TCP port and returns it; 0 if it exits first.
  uint16_t waitForPort(int guardSeconds = 30);
  // Waits until standard error contains `text`; false if the process ends
  // without it.
  bool waitForStderr(std::string_view text, int guardSeconds = 30);

  std::string stdoutText();
  std::string stderrText();

  // Waits for the end (killing the process after `guardSeconds`) and returns
  // everything it wrote.
  ProcessOutput wait(int guardSeconds = 30);
  // Ends the process with SIGKILL and returns what it wrote.
  ProcessOutput kill();

 private:
  Process() = default;
  bool exited();
  void reap(int status);

  pid_t pid_ = -1;
  bool done_ = false;
  ProcessOutput result_;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// Runs to the end.
ProcessOutput runProcess(const ProcessSpec& launch, int guardSeconds = 30);
// Runs the adapter binary with `args` to the end.
ProcessOutput runAdapter(const std::vector<std::string>& args, int guardSeconds = 30);

// Writes `yaml` to the configuration file `configPath` and starts the
// adapter on it, listening on an ephemeral loopback port (waitForPort tells
// which); nullptr when it cannot be started.
std::unique_ptr<Process> startAdapterOnConfig(const std::string& configPath, const std::string& yaml,
                                              std::vector<std::string> env = {});

// One endpoint entry of a configuration file ("- host: ..." with port, user,
// password and schema), followed by `extra` lines as given ("  key: value\n").
std::string endpointYaml(const std::string& host, int port, const std::string& user, const std::string& password,
                         const std::string& schema, const std::string& extra = "");

// A field of /proc/<pid>/status ("VmRSS", "Threads") in its own unit; -1
// when absent.
long procStatus(pid_t pid, const std::string& key);
// Descriptors open in process `pid`.
long openDescriptors(pid_t pid);
// Lets this process (and the children it starts afterwards) open `n`
// descriptors; false when the hard limit is lower.
bool raiseDescriptorLimit(unsigned long n);

// Ports on which process `pid` listens (from the proc file system).
std::vector<uint16_t> listeningPorts(pid_t pid);

// Lines of `text` (without their line feeds).
std::vector<std::string> splitLines(std::string_view text);

}  // namespace lpa::test
