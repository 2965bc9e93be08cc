// The real binary: command line, output streams, exit statuses and the
// order of the start-up lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "app/flags.h"
#include "integration/process_util.h"
#include "support/ports.h"

namespace lpa {
namespace {

using test::runAdapter;
using test::splitLines;

// Only the timestamp's digits and the source line number are left open. The rest is fixed,
// including the version, so a version change has to be made here as well as in the tests that
// compare standard output.
const std::string kStartLines[] = {
    R"(^ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z caller=startup\.cpp:\d+ level=info msg="Initialized Lumrin Prometheus Adapter" version=0\.5\.1$)",
    R"(^ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z caller=startup\.cpp:\d+ level=info msg="Starting Lumrin Prometheus Adapter" version=0\.5\.1$)",
};

void expectStartLines(const std::vector<std::string>& lines) {
  // A failed ASSERT leaves only this helper, not the test that called it. The check is needed
  // because the next lines index the first two entries.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStartLines[0]))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStartLines[1]))) << lines[1];
}

// Index of the first line containing `text`, or -1.
int lineWith(const std::vector<std::string>& lines, std::string_view text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// -version: the version alone on the first line, then the revision (a git
// commit or "unknown") and the build date, nothing on stderr (the start-up
// lines come only when the adapter is to run).
TEST(Cli, VersionPrintsTheBuildInformationOnStdoutAndNoStartLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version"},
      {"-version=true"},
      {"-version", "false"},
      {"-config.make", "-version"},
      {"-version", "-config.file", "/nonexistent/file.yml"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    auto r = runAdapter(args);
    EXPECT_EQ(r.exitStatus, 0);
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "0.5.1");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^  revision:         ([0-9a-f]{40}|unknown)$)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^  build date:       \d{8}-\d\d:\d\d:\d\d$)"))) << lines[2];
    EXPECT_EQ(r.err, "");
  }
}

// -config.make prints the blueprint, and writes no start-up line.
TEST(Cli, ConfigMakeWritesNoStartLines) {
  auto r = runAdapter({"-config.make"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.rfind("lumrin_endpoints:\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err.find("Lumrin Prometheus Adapter"), std::string::npos) << r.err;
}

// An error is named on stderr before the usage, and nothing else is
// written: the start-up lines come only once the command line is good.
TEST(Cli, CommandLineErrorsExitWithStatus2AndTheUsageOnly) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"-config.file"}, "flag needs an argument: -config.file"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-log.level=verbose"}, "invalid value \"verbose\" for -log.level: not one of debug, info, warn, error"},
      {{"-log.format", "text"}, "invalid value \"text\" for -log.format: not one of logfmt, json"},
      // A command line in error logs its start lines in the default format.
      {{"-log.format=json", "-foo"}, "flag provided but not defined: -foo"},
  };
  const std::string usage = usageText(LPA_BINARY_PATH);
  for (const auto& [args, message] : cases) {
    auto r = runAdapter(args);
    EXPECT_EQ(r.exitStatus, 2) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, message + "\n" + usage);
  }
}

TEST(Cli, HelpPrintsUsageWithStatus0) {
  for (std::string arg : {"-h", "-help", "--help"}) {
    auto r = runAdapter({arg});
    EXPECT_EQ(r.exitStatus, 0) << arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usageText(LPA_BINARY_PATH)) << arg;
  }
  // The usage names the program as invoked.
  test::ProcessSpec launch;
  launch.argv0 = "adapter-alias";
  launch.args = {"-h"};
  auto r = test::runProcess(launch);
  EXPECT_NE(r.err.find("Usage of adapter-alias:\n"), std::string::npos) << r.err;
}

using testing::TakenPort;

// A listener that fails is a failure: "Final outcome" is logged and the
// status is 1, so that a supervisor restarts the service.
TEST(Cli, PortInUseEndsWithFinalOutcomeAndStatus1) {
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  std::string address = "127.0.0.1:" + std::to_string(taken.port);
  auto r = runAdapter({"-web.listen-address", address});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.out, "");
  auto lines = splitLines(r.err);
  expectStartLines(lines);
  int listening = lineWith(lines, "msg=\"Listening ...\" address=" + address);
  int connecting = lineWith(lines, "msg=\"Connecting ...\" endpoints=");
  int final = lineWith(
      lines, "level=info msg=\"Final outcome\" err=\"listen tcp " + address + ": bind: Address already in use\"");
  // The start lines have indexes 0 and 1, so this demands a later line and also rejects the -1
  // that stands for "not found". The next checks build on it: each index must exceed the one
  // before, and the outcome must be the very last line.
  EXPECT_GT(listening, 1) << r.err;
  EXPECT_GT(connecting, listening) << r.err;
  EXPECT_GT(final, connecting) << r.err;
  EXPECT_EQ(final, static_cast<int>(lines.size()) - 1) << r.err;
}

TEST(Cli, ParsingStopsAtTheFirstPositionalArgument) {
  // -version after "extra" is not looked at: the adapter serves.
  test::ProcessSpec launch;
  launch.args = {"-web.listen-address", "127.0.0.1:0", "extra", "-version"};
  auto p = test::Process::start(launch);
  ASSERT_TRUE(p);
  uint16_t port = p->waitForPort();
  EXPECT_NE(port, 0) << p->stderrText();
  // The adapter serves until it is killed, and its collected output is available only from this
  // result.
  auto r = p->kill();
  EXPECT_EQ(r.out, "");
  auto lines = splitLines(r.err);
  expectStartLines(lines);
  EXPECT_GE(lineWith(lines, "msg=\"Listening ...\" address=127.0.0.1:0"), 2) << r.err;
}

TEST(Cli, EmptyListenAddressMeansPort80) {
  {
    // Only where this test may bind port 80 itself, and nobody else holds it.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(80);
    // The address is still all zeros, the IPv6 wildcard. The probe socket is closed right after
    // the bind, so that it does not itself hold the port when the adapter starts.
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc != 0) GTEST_SKIP() << "port 80 cannot be bound here";
  }
  test::ProcessSpec launch;
  launch.args = {"-web.listen-address="};
  auto p = test::Process::start(launch);
  ASSERT_TRUE(p);
  uint16_t port = p->waitForPort();
  // Killed before the checks, so that their failure messages can show the whole of standard error.
  auto r = p->kill();
  EXPECT_EQ(port, 80) << r.err;
  // The newline directly after "address=" proves that the log shows the empty value as given, not
  // the port it leads to.
  EXPECT_NE(r.err.find("msg=\"Listening ...\" address=\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lpa
