// The configuration steps of start-up, seen from outside: the real binary
// with its standard output, standard error and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/blueprint.h"
#include "support/temp_dir.h"

namespace lpa::testing {
namespace {

// Forks and executes the adapter binary, collects its two output streams through pipes until both
// close, a predicate on standard error holds or a deadline passes, and then reaps the child. The
// tests feed it arguments and, where needed, a YAML file from a per-test temporary directory, then
// compare the captured text with exact log lines. Runs that must fail or print and exit pass no
// predicate and so have to end by themselves; only the run with a valid file is ended from here.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;       // exit status, or -1 when ended by a signal
  bool stopped = false;  // ended by us once `until` held
};

// Runs the adapter with the arguments. When `until` is given, the process is
// killed as soon as its standard error satisfies it (a serving process never
// ends by itself). A safety limit keeps a broken binary from hanging the test.
RunResult runAdapter(const std::vector<std::string>& args,
                     const std::function<bool(const std::string&)>& until = nullptr) {
  RunResult r;
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the adapter. The copies that dup2 makes on 1
  // and 2 do not inherit the flag, so they survive execv.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return r;
  std::vector<std::string> argv = {LPA_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv, which must not change or go away before execv.
  // Both vectors are built before the fork, so the child has nothing left to allocate.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers copied from the test process.
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // run to its limit.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool outOpen = true;
  bool errOpen = true;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < limit) {
    // poll ignores a negative descriptor and sets its revents to 0, so a stream that has ended is
    // skipped while the other is still read. The 100 ms wait lets the loop look at the deadline
    // even when the child is silent.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must reach read, whose 0 marks
      // the stream as closed.
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
    // Tested against all the text so far, so a match split over two reads is still found.
    if (until && until(r.err)) {
      r.stopped = true;
      break;
    }
  }
  // A stream still open here means that the predicate held or the time ran out.
  if (outOpen || errOpen) kill(pid, SIGKILL);
  int ws = 0;
  waitpid(pid, &ws, 0);
  close(outPipe[0]);
  close(errPipe[0]);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

class ConfigCliTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& text) { return tmp_.write("config.yml", text); }

  testing::TempDir tmp_{"lpa-cli"};
  // Initialised from tmp_, so it has to be declared after it.
  const std::string dir_ = tmp_.path();
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ConfigCliTest, ConfigMakePrintsTheBlueprintAndWarns) {
  RunResult r = runAdapter({"-config.make"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBlueprint) + "\n");
  EXPECT_TRUE(
      contains(r.err, "level=warn msg=\"No configuration file used, falling back to built-in configuration\"\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Listening ...")) << r.err;
}

TEST_F(ConfigCliTest, ConfigMakeDoesNotReadTheConfigFile) {
  // The unknown key would make loading fail, so a clean run shows that the file was not opened for
  // its settings.
  const std::string path = writeFile("lumrin_endpoints:\n- host: elsewhere\n  not_a_key: 1\n");
  RunResult r = runAdapter({"-config.file", path, "-config.make"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBlueprint) + "\n");
  EXPECT_FALSE(contains(r.err, "Reading configuration from file")) << r.err;
  EXPECT_FALSE(contains(r.err, "Error loading configuration")) << r.err;
}

TEST_F(ConfigCliTest, MissingFileStopsStartUpBeforeListening) {
  const std::string path = dir_ + "/missing.yml";
  // Port 0 lets the system choose a free port, so a run that did get as far as listening would not
  // clash with another process.
  RunResult r = runAdapter({"-config.file", path, "-web.listen-address", "127.0.0.1:0"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(contains(r.err, "level=info msg=\"Reading configuration from file\" filename=" + path + "\n")) << r.err;
  // The log puts err in quotes, so quotes inside the message appear with a backslash before them.
  EXPECT_TRUE(contains(r.err, "level=error msg=\"Error loading configuration\" config=" + path +
                                  " err=\"reading configuration file \\\"" + path + "\\\" failed: open " + path +
                                  ": no such file or directory\"\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Listening ...")) << r.err;
  EXPECT_FALSE(contains(r.err, "Connecting ...")) << r.err;
}

TEST_F(ConfigCliTest, MisspeltKeyStopsStartUp) {
  // The misspelt key stands on the third line of this text, which is the line number both messages
  // must give.
  const std::string path = writeFile("lumrin_endpoints:\n- host: db1\n  max_conections: 4\n");
  RunResult r = runAdapter({"-config.file", path, "-web.listen-address", "127.0.0.1:0"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.stopped);
  // Here the line break inside the message is expected as a backslash and an n, which keeps the
  // log entry on one line.
  EXPECT_TRUE(contains(r.err,
                       "err=\"error unmarshaling YAML: yaml: unmarshal errors:\\n  line 3: field max_conections "
                       "not found in type config.endpointConfig\"\n"))
      << r.err;
  // The same error for a person, after the log line: real line breaks, no type names.
  EXPECT_TRUE(r.err.ends_with("\"\nError in the configuration file " + path +
                              ":\n  line 3: max_conections is not a setting of an endpoint entry\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Listening ...")) << r.err;
}

// Settings that the connection layer cannot resolve are a configuration
// error too: start-up stops before listening, naming the endpoint, and the
// password stays masked.
TEST_F(ConfigCliTest, UnresolvableEndpointSettingsStopStartUp) {
  // Only the second endpoint is wrong, so the message must pick out db2. Port 5432, user lumrin
  // and connect_timeout=10 are not in the file and come from defaults; max_connections -3 shows up
  // as pool_max_conns=-3.
  const std::string path =
      writeFile("lumrin_endpoints:\n- host: db1\n- host: db2\n  password: s3cret-pw\n  max_connections: -3\n");
  RunResult r = runAdapter({"-config.file", path, "-web.listen-address", "127.0.0.1:0"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(
      contains(r.err, "msg=\"Error loading configuration\" config=" + path +
                          " err=\"endpoint lumrin@db2:5432/: cannot parse `host=db2 port=5432 user=lumrin "
                          "password=xxxxx connect_timeout=10 pool_max_conns=-3`: pool_max_conns too small: -3\"\n"))
      << r.err;
  EXPECT_TRUE(
      contains(r.err, "\nError in the configuration file " + path +
                          ":\n  endpoint lumrin@db2:5432/: cannot parse `host=db2 port=5432 user=lumrin "
                          "password=xxxxx connect_timeout=10 pool_max_conns=-3`: pool_max_conns too small: -3\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "s3cret-pw")) << r.err;
  EXPECT_FALSE(contains(r.err, "Listening ...")) << r.err;
}

TEST_F(ConfigCliTest, ValidFileIsLoggedInStartUpOrderWithoutPasswords) {
  // The first entry omits port and user and is logged as lumrin@db1:5432/metrics; the second omits
  // the schema, so nothing follows the slash in reader@db2:6000/.
  const std::string path = writeFile(
      "lumrin_endpoints:\n"
      "- host: db1\n"
      "  password: never-shown-1\n"
      "  schema: metrics\n"
      "- host: db2\n"
      "  port: 6000\n"
      "  user: reader\n"
      "  password: never-shown-2\n");
  RunResult r = runAdapter({"-config.file", path, "-web.listen-address", "127.0.0.1:0"},
                           [](const std::string& err) { return contains(err, "msg=\"Connecting ...\""); });
  // Without this the adapter ended by itself or ran into the limit, and the checks on the log
  // below would say little.
  ASSERT_TRUE(r.stopped) << r.err;
  const std::vector<std::string> order = {
      "msg=\"Initialized Lumrin Prometheus Adapter\"",
      "msg=\"Starting Lumrin Prometheus Adapter\"",
      "msg=\"Reading configuration from file\" filename=" + path + "\n",
      "msg=\"Listening ...\" address=127.0.0.1:0\n",
      "msg=\"Connecting ...\" endpoints=lumrin@db1:5432/metrics,reader@db2:6000/\n",
  };
  // Each search starts behind the previous match, so the lines must come in this order, though
  // others may stand between them.
  std::size_t at = 0;
  for (const std::string& line : order) {
    const std::size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.err;
    at = found + line.size();
  }
  // The common prefix covers both passwords.
  EXPECT_FALSE(contains(r.err, "never-shown")) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace lpa::testing
