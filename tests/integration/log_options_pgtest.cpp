// The real binary's -log.level and -log.format over the same requests: a
// level drops the lines below it and leaves every other line as it was; the
// JSON format writes each line as one object with the line's keys and
// values.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "integration/pg/own_database.h"
#include "integration/pg/proxy.h"
#include "integration/process_util.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace lpa::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;  // "(null)" for a bare null

// The pairs of a logfmt line: key=value or key="quoted \"text\"".
Fields parseLogfmt(const std::string& line) {
  Fields out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i), value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
          value.push_back(line[i]);
          continue;
        }
        const char e = line[++i];
        value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
      }
      ++i;  // the closing quote
    } else {
      const size_t end = line.find(' ', i);
      value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (value == "null") value = "(null)";
      i += value == "(null)" ? 4 : value.size();
    }
    out.emplace_back(std::move(key), std::move(value));
    if (i < line.size() && line[i] == ' ') ++i;
  }
  return out;
}

struct LogOptions : OwnDatabaseBehindProxy<> {
  // Runs the adapter with `args` through one write, one read, one refused
  // write and one refused read, and returns its log lines.
  std::vector<std::string> run(const std::vector<std::string>& args) {
    // One file for every run, so that the lines naming it are alike.
    const std::string config = ::testing::TempDir() + "log_options_" + db + ".yml";
    test::ProcessSpec launch;
    launch.args = {"-config.file", config, "-web.listen-address", "127.0.0.1:0"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    {
      std::ofstream f(config);
      f << "lumrin_endpoints:\n"
        << test::endpointYaml("127.0.0.1", proxy->port(), kScramUser, kScramPassword, db, "  read_timeout: 5\n");
    }
    auto proc = test::Process::start(launch);
    if (!proc) {
      ADD_FAILURE() << "not started";
      return {};
    }
    const uint16_t port = proc->waitForPort();
    EXPECT_NE(port, 0) << proc->stderrText();
    protocol::WriteRequest wr;
    protocol::TimeSeries series;
    series.labels = {{"__name__", "log_test"}, {"job", "a b"}};
    series.samples = {{1.5, 1000}};
    wr.timeseries.push_back(series);
    EXPECT_EQ(write::HttpClient(port).post("/write", write::snappyWriteBody(wr)).status, 200);
    protocol::Query q;
    q.startTimestampMs = 0;
    q.endTimestampMs = 2000;
    q.matchers = {{protocol::LabelMatcher::Type::eq, "__name__", "log_test"}};
    EXPECT_EQ(write::HttpClient(port).post("/read", read::snappyReadBody(q)).status, 200);
    EXPECT_EQ(write::HttpClient(port).post("/write", "not snappy").status, 400);
    q.matchers = {{protocol::LabelMatcher::Type::re, "job", "("}};
    EXPECT_EQ(write::HttpClient(port).post("/read", read::snappyReadBody(q)).status, 400);
    auto out = proc->kill();
    ::unlink(config.c_str());
    return test::splitLines(out.err);
  }
};

// Everything after the time stamp.
std::string afterTs(const std::string& line) {
  const auto sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

TEST_F(LogOptions, LevelDropsTheLinesBelowItAndKeepsTheRestByteForByte) {
  const auto debugLines = run({});
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> debugTails, byLevel[4];
  bool statement = false;
  for (const auto& l : debugLines) {
    debugTails.push_back(afterTs(l));
    statement = statement || l.find(" level=debug msg=runQuery stmt=\"SELECT ") != std::string::npos;
  }
  EXPECT_TRUE(statement) << "a read logs its statement at debug";
  // The default is debug: the same lines as -log.level=debug.
  std::vector<std::string> explicitDebug;
  for (const auto& l : run({"-log.level=debug"})) explicitDebug.push_back(afterTs(l));
  EXPECT_EQ(explicitDebug, debugTails);

  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"info", {"level=debug"}},
      {"warn", {"level=debug", "level=info"}},
      {"error", {"level=debug", "level=info", "level=warn"}},
  };
  for (const auto& [level, dropped] : cases) {
    std::vector<std::string> want;
    for (const auto& t : debugTails) {
      bool drop = false;
      for (const auto& d : dropped) drop = drop || t.find(" " + d + " ") != std::string::npos;
      if (!drop) want.push_back(t);
    }
    std::vector<std::string> got;
    for (const auto& l : run({"-log.level=" + level})) got.push_back(afterTs(l));
    EXPECT_EQ(got, want) << "-log.level=" << level;
  }
}

TEST_F(LogOptions, JsonLinesCarryTheLogfmtLinesKeysAndValues) {
  const auto logfmt = run({});
  const auto json = run({"-log.format=json"});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(json.size(), logfmt.size());
  ASSERT_GE(json.size(), 4u);
  for (size_t i = 0; i < json.size(); ++i) {
    rapidjson::Document doc;
    doc.Parse(json[i].c_str());
    ASSERT_FALSE(doc.HasParseError()) << json[i];
    ASSERT_TRUE(doc.IsObject()) << json[i];
    Fields got;
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
      ASSERT_TRUE(m->value.IsString() || m->value.IsNull()) << json[i];
      got.emplace_back(m->name.GetString(), m->value.IsNull() ? "(null)" : m->value.GetString());
    }
    Fields want = parseLogfmt(logfmt[i]);
    ASSERT_FALSE(got.empty());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.front().first, "ts");
    got.front().second = want.front().second = "";  // the moments differ
    EXPECT_EQ(got, want) << json[i] << "\n" << logfmt[i];
  }
}

}  // namespace
}  // namespace lpa::testing
