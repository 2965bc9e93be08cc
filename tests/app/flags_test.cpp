/*
 * Pins down the command line from the outside: each test hands an argument list to
 * parseCommandLine and looks at the outcome's kind, options, text and exit status. The rules are
 * tables of cases, so a new rule is mostly a new row. One copy of the usage text serves the usage,
 * error and help tests alike. The outcomes seen here are run with options filled in, error with
 * status 2, and help with status 0.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace lpa {
namespace {

// Options stand in name order, with the description on its own line after four spaces and a tab.
// Switches show no type word, text defaults are quoted, the duration is not, and an empty or false
// default is left out. A new option or changed default must be entered here too, or the tests that
// compare the whole text fail.
const char* const kUsage =
    "Usage of ./adapter:\n"
    "  -config.file string\n"
    "    \tPath to the Lumrin endpoints configuration file.\n"
    "  -config.make\n"
    "    \tPrint configuration file blueprint to stdout.\n"
    "  -metrics.export.prefix string\n"
    "    \tPrefix for exported Lumrin metrics. (default \"lumrin_prometheus_adapter_\")\n"
    "  -shutdown.drain-time duration\n"
    "    \tHow long requests in progress may take to finish after SIGTERM or SIGINT before they are cancelled. "
    "(default 30s)\n"
    "  -version\n"
    "    \tPrint version information.\n"
    "  -web.config.file string\n"
    "    \tPath to the web configuration file that can enable TLS or authentication.\n"
    "  -web.listen-address string\n"
    "    \tAddress to listen on for Prometheus requests. (default \":9268\")\n";

// The program name is an argument of usageText, so the first line of the expected text depends on
// the "./adapter" passed here.
TEST(CommandLine, UsageTextByteForByte) { EXPECT_EQ(usageText("./adapter"), kUsage); }

TEST(CommandLine, DefaultsWithoutArguments) {
  ParseOutcome o = parseCommandLine("./adapter", {});
  // ASSERT, because the options checked below mean something only when the outcome is run.
  ASSERT_EQ(o.kind, ParseOutcome::Kind::run);
  EXPECT_EQ(o.options.listenAddress, ":9268");
  EXPECT_EQ(o.options.configFile, "");
  EXPECT_EQ(o.options.metricsExportPrefix, "lumrin_prometheus_adapter_");
  EXPECT_FALSE(o.options.makeConfig);
  EXPECT_FALSE(o.options.printVersion);
  EXPECT_EQ(o.options.drainTime, std::chrono::seconds(30));
}

// Units can be combined, as in 1m30s = 60 + 30 = 90 seconds. A bare 0 needs no unit, while a bare
// 30 is refused in the error table below.
TEST(CommandLine, DrainTimeTakesADuration) {
  using namespace std::chrono_literals;
  // The clock's duration type takes both the seconds and the milliseconds of the table without
  // rounding.
  const std::vector<std::pair<std::vector<std::string>, std::chrono::steady_clock::duration>> cases = {
      {{"-shutdown.drain-time", "5s"}, 5s},
      {{"-shutdown.drain-time=1m30s"}, 90s},
      {{"--shutdown.drain-time=250ms"}, 250ms},
      {{"-shutdown.drain-time=0"}, 0s},
  };
  for (const auto& [args, want] : cases) {
    ParseOutcome o = parseCommandLine("./adapter", args);
    ASSERT_EQ(o.kind, ParseOutcome::Kind::run) << args.back() << o.text;
    EXPECT_EQ(o.options.drainTime, want) << args.back();
  }
}

// Rows fill these members by position: arguments, listen address, file, prefix, then the two
// switches. Inserting a member in the middle would shift the values of each row.
struct Accepted {
  std::vector<std::string> args;
  std::string listen = ":9268";
  std::string file;
  std::string prefix = "lumrin_prometheus_adapter_";
  bool make = false;
  bool version = false;
};

// Rows worth knowing: "-config.file=a=b" splits at the first "=" and gives "a=b"; the prefix given
// as a_ and then b_ ends as b_, the last one winning; "extra", "-" and "--" each end parsing, so a
// "-version" after them has no effect, and even the unknown "-foo" is no error there.
TEST(CommandLine, AcceptedArguments) {
  const std::vector<Accepted> cases = {
      {{"--version"}, ":9268", "", "lumrin_prometheus_adapter_", false, true},
      {{"-version=true"}, ":9268", "", "lumrin_prometheus_adapter_", false, true},
      {{"-version=T"}, ":9268", "", "lumrin_prometheus_adapter_", false, true},
      {{"-version=1"}, ":9268", "", "lumrin_prometheus_adapter_", false, true},
      {{"-version=false"}, ":9268", "", "lumrin_prometheus_adapter_", false, false},
      {{"-version", "-version=F"}, ":9268", "", "lumrin_prometheus_adapter_", false, false},
      // A switch never takes the next argument; "false" ends parsing.
      {{"-version", "false"}, ":9268", "", "lumrin_prometheus_adapter_", false, true},
      {{"-version", "false", "-config.make"}, ":9268", "", "lumrin_prometheus_adapter_", false, true},
      // A text option always takes the next argument, whatever it looks like.
      {{"-config.file", "-version"}, ":9268", "-version", "lumrin_prometheus_adapter_", false, false},
      {{"-config.file="}, ":9268", "", "lumrin_prometheus_adapter_", false, false},
      {{"-config.file=a=b"}, ":9268", "a=b", "lumrin_prometheus_adapter_", false, false},
      {{"--config.file", "x.yml", "-config.make"}, ":9268", "x.yml", "lumrin_prometheus_adapter_", true, false},
      {{"-web.listen-address", ":9000", "extra", "-version"}, ":9000", "", "lumrin_prometheus_adapter_", false, false},
      {{"-web.listen-address="}, "", "", "lumrin_prometheus_adapter_", false, false},
      {{"-metrics.export.prefix", "a_", "-metrics.export.prefix=b_"}, ":9268", "", "b_", false, false},
      {{"--", "-version"}, ":9268", "", "lumrin_prometheus_adapter_", false, false},
      {{"-", "-version"}, ":9268", "", "lumrin_prometheus_adapter_", false, false},
      {{"extra", "-foo"}, ":9268", "", "lumrin_prometheus_adapter_", false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ParseOutcome o = parseCommandLine("./adapter", c.args);
    // A wrong kind ends the whole test at this row, while the EXPECT lines below let the remaining
    // rows run. The label names the row by its arguments.
    ASSERT_EQ(o.kind, ParseOutcome::Kind::run) << label << o.text;
    EXPECT_EQ(o.options.listenAddress, c.listen) << label;
    EXPECT_EQ(o.options.configFile, c.file) << label;
    EXPECT_EQ(o.options.metricsExportPrefix, c.prefix) << label;
    EXPECT_EQ(o.options.makeConfig, c.make) << label;
    EXPECT_EQ(o.options.printVersion, c.version) << label;
  }
}

// Messages name an option with one dash even if two were typed, as with "--web.listen-address",
// but bad syntax is quoted as typed. Rejected values appear in quotes with escapes, so a line
// break shows as \n. "-config.make=" is an error because an empty value after "=" is not the same
// as no value.
TEST(CommandLine, ErrorsPrintMessageThenUsageWithStatus2) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-config.make="}, "invalid boolean value \"\" for -config.make: parse error"},
      {{"-version=a\"b\n"}, "invalid boolean value \"a\\\"b\\n\" for -version: parse error"},
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"-Version"}, "flag provided but not defined: -Version"},
      {{"-foo=1"}, "flag provided but not defined: -foo"},
      {{"-config.file"}, "flag needs an argument: -config.file"},
      {{"-shutdown.drain-time"}, "flag needs an argument: -shutdown.drain-time"},
      {{"-shutdown.drain-time=30"}, "invalid value \"30\" for flag -shutdown.drain-time: parse error"},
      {{"-shutdown.drain-time=-1s"}, "invalid value \"-1s\" for flag -shutdown.drain-time: parse error"},
      {{"-version", "--web.listen-address"}, "flag needs an argument: -web.listen-address"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // Parsing stops at the first error.
      {{"-foo", "-bar"}, "flag provided but not defined: -foo"},
  };
  for (const auto& [args, message] : cases) {
    ParseOutcome o = parseCommandLine("./adapter", args);
    EXPECT_EQ(o.kind, ParseOutcome::Kind::error) << message;
    EXPECT_EQ(o.exitStatus, 2) << message;
    // The usage follows the message directly, with one line break between them and nothing after
    // it.
    EXPECT_EQ(o.text, message + "\n" + kUsage);
  }
}

TEST(CommandLine, HelpPrintsUsageAloneWithStatus0) {
  // A value given to -h is ignored. In the last row help wins over the earlier -version, and
  // parsing stops there, so the unknown -foo is not reported.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--help"}, {"-h=whatever"}, {"-version", "-help", "-foo"}};
  for (const auto& args : cases) {
    ParseOutcome o = parseCommandLine("./adapter", args);
    EXPECT_EQ(o.kind, ParseOutcome::Kind::help) << args.front();
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(o.text, kUsage);
  }
}

}  // namespace
}  // namespace lpa
