// The real adapter binary in front of the test database (through the proxy,
// which stands in for the server's label subscript and whole-text regular
// expressions): samples written through /write come back through /read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iostream>
#include <set>

#include "integration/adapter_test.h"
#include "integration/pg/own_database.h"
#include "integration/pg/proxy.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using protocol::LabelMatcher;
using Type = protocol::LabelMatcher::Type;
using Labels = std::vector<protocol::Label>;

struct ReadEndToEnd : OwnDatabaseBehindProxy<lpa::test::AdapterTest> {
  // Starts the adapter with one endpoint per port.
  void startAdapter(const std::vector<int>& ports) {
    std::string yaml = "lumrin_endpoints:\n";
    for (int p : ports) {
      yaml += lpa::test::endpointYaml("127.0.0.1", p, kScramUser, kScramPassword, db,
                                      "  read_timeout: 5\n  write_timeout: 5\n");
    }
    launch("read_e2e_" + db, yaml);
  }
  void write(const std::vector<protocol::TimeSeries>& series) {
    protocol::WriteRequest wr;
    wr.timeseries = series;
    auto a = HttpClient(port).post("/write", snappyWriteBody(wr));
    ASSERT_EQ(a.status, 200) << a.body << a.error << proc->stderrText();
  }
  HttpAnswer readRaw(const std::vector<LabelMatcher>& matchers, int64_t start = -1'000'000, int64_t end = 1'000'000) {
    protocol::Query q;
    q.startTimestampMs = start;
    q.endTimestampMs = end;
    q.matchers = matchers;
    return HttpClient(port).post("/read", read::snappyReadBody(q));
  }
  std::vector<protocol::TimeSeries> read(const std::vector<LabelMatcher>& matchers) {
    auto a = readRaw(matchers);
    EXPECT_EQ(a.status, 200) << a.body << a.error;
    if (a.status != 200) return {};
    auto resp = read::decodeReadResponse(a.body);
    EXPECT_TRUE(resp.isOk()) << resp.error().message;
    if (!resp || resp->results.size() != 1) {
      ADD_FAILURE() << "want one query result";
      return {};
    }
    return std::move(resp->results[0].timeseries);
  }
  // The value of one line of the metrics page, or -1.
  double metric(const std::string& name) {
    auto a = HttpClient(port).post("/metrics", "", "GET");
    const std::string key = "\nlumrin_prometheus_adapter_" + name + " ";
    const auto at = ("\n" + a.body).find(key);
    if (at == std::string::npos) return -1;
    return std::stod(a.body.substr(at + key.size() - 1));
  }
  int64_t tableRows() { return countRows(pg, db); }
};

protocol::TimeSeries ts(Labels labels, std::vector<protocol::Sample> samples) {
  protocol::TimeSeries s;
  s.labels = std::move(labels);
  s.samples = std::move(samples);
  return s;
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST_F(ReadEndToEnd, SamplesComeBackBitExactGroupedAndOrdered) {
  startAdapter({proxy->port()});
  const double nan = std::bit_cast<double>(uint64_t{0x7ff4000000c0ffee});
  const double negNan = std::bit_cast<double>(uint64_t{0xfff8000000000001});
  write({
      ts({{"job", "a"}, {"__name__", "rt"}}, {{nan, 1000}, {-0.0, 2000}, {INFINITY, 3000}, {5e-324, 4000}}),
      ts({{"__name__", "rt"}}, {{2.0, 1500}, {negNan, -1500}}),
      // A name that holds the key of the set below: equal keys, two series.
      ts({{"__name__", "rt{job=\"x\"}"}}, {{7, 10}}),
      ts({{"__name__", "rt"}, {"job", "x"}}, {{8, 20}}),
      ts({{"__name__", "other"}}, {{9, 30}}),
  });
  auto got = read({{Type::re, "__name__", "rt.*"}});
  ASSERT_FALSE(HasFailure());

  struct Want {
    Labels labels;
    std::vector<std::pair<uint64_t, int64_t>> samples;  // value bits, timestamp
  };
  const std::vector<Want> want = {
      {{{"__name__", "rt"}}, {{bits(negNan), -1500}, {bits(2.0), 1500}}},
      {{{"__name__", "rt"}, {"job", "a"}},
       {{0x7ff4000000c0ffee, 1000}, {0, 2000}, {bits(INFINITY), 3000}, {1, 4000}}},  // -0.0 arrives as +0.0
      {{{"__name__", "rt"}, {"job", "x"}}, {{bits(8), 20}}},
      {{{"__name__", "rt{job=\"x\"}"}}, {{bits(7), 10}}},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].labels, want[i].labels);
    std::vector<std::pair<uint64_t, int64_t>> samples;
    for (const auto& s : got[i].samples) samples.emplace_back(bits(s.value), s.timestamp);
    EXPECT_EQ(samples, want[i].samples);
  }
  EXPECT_TRUE(proc->waitForStderr("msg=runQuery", 5)) << proc->stderrText();
}

TEST_F(ReadEndToEnd, AbsentLabelsCountAsEmptyForEveryMatcherKind) {
  startAdapter({proxy->port()});
  write({ts({{"__name__", "m"}, {"job", "x"}}, {{1, 1}}), ts({{"__name__", "m"}}, {{2, 1}})});
  struct Case {
    Type type;
    std::string value;
    std::set<std::string> want;  // the job of each series, "-" for none
  };
  // An absent label is the empty text for every kind, as in PromQL: a
  // non-empty != selects the series without the label too.
  const Case cases[] = {
      {Type::eq, "", {"-"}},        {Type::eq, "x", {"x"}}, {Type::neq, "", {"x"}},
      {Type::neq, "x", {"-"}},      {Type::re, "x", {"x"}}, {Type::re, "x|", {"x", "-"}},
      {Type::re, ".*", {"x", "-"}}, {Type::re, "", {"-"}},  {Type::re, "X", {}},
      {Type::nre, "x", {"-"}},      {Type::nre, ".*", {}},  {Type::nre, ".+", {"-"}},
      {Type::nre, "y", {"x", "-"}}, {Type::re, "x.", {}},   {Type::re, ".", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " '" + c.value + "'");
    std::set<std::string> jobs;
    for (const auto& s : read({{Type::eq, "__name__", "m"}, {c.type, "job", c.value}})) {
      auto it = std::find_if(s.labels.begin(), s.labels.end(), [](const auto& l) { return l.name == "job"; });
      jobs.insert(it == s.labels.end() ? "-" : it->value);
    }
    EXPECT_EQ(jobs, c.want);
  }
}

// A batch that a sender retried after it was stored holds every sample in
// two rows: the read shows each once. Of two rows of one series and time
// with different values, one shows (the first the database returns).
TEST_F(ReadEndToEnd, SamplesStoredTwiceReadOnce) {
  startAdapter({proxy->port()});
  const std::vector<protocol::TimeSeries> batch = {
      ts({{"__name__", "twice"}, {"job", "a"}}, {{1, 1000}, {2, 2000}, {3, 3000}}),
      ts({{"__name__", "twice"}, {"job", "b"}}, {{10, 1000}, {20, 2500}}),
  };
  write(batch);
  write(batch);
  write({ts({{"__name__", "twice"}, {"job", "b"}}, {{99, 2500}})});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(tableRows(), 11);

  auto got = read({{Type::eq, "__name__", "twice"}});
  ASSERT_EQ(got.size(), 2u);
  auto samples = [](const protocol::TimeSeries& s) {
    std::vector<std::pair<int64_t, double>> out;
    for (const auto& x : s.samples) out.emplace_back(x.timestamp, x.value);
    return out;
  };
  EXPECT_EQ(samples(got[0]), (std::vector<std::pair<int64_t, double>>{{1000, 1}, {2000, 2}, {3000, 3}}));
  const auto b = samples(got[1]);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (std::pair<int64_t, double>{1000, 10}));
  EXPECT_EQ(b[1].first, 2500);
  EXPECT_TRUE(b[1].second == 20 || b[1].second == 99) << b[1].second;
  EXPECT_EQ(metric("read_timeseries_samples_sum"), 5);
}

TEST_F(ReadEndToEnd, RequestsThatNeverReachTheDatabase) {
  startAdapter({proxy->port()});
  write({ts({{"__name__", "m"}}, {{1, 1}})});
  ASSERT_EQ(read({{Type::eq, "__name__", "m"}}).size(), 1u);
  const double lumrinReads = metric("read_lumrin_latency_seconds_count");
  const double lumrinErrors = metric("read_lumrin_failed_total");
  ASSERT_EQ(lumrinReads, 1);
  const auto statements = proxy->statements();

  auto bad = readRaw({{Type::eq, "__name__", "m"}, {Type::re, "job", "a\\"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "error parsing regexp: missing closing ): `(a\\)`\n");

  // No statement can carry a NUL byte.
  using namespace std::string_literals;
  for (const LabelMatcher& m : {LabelMatcher{Type::eq, "job"s, "a\0b"s}, LabelMatcher{Type::neq, "j\0"s, "x"s}}) {
    auto nul = readRaw({{Type::eq, "__name__", "m"}, m});
    EXPECT_EQ(nul.status, 400);
    EXPECT_NE(nul.body.find("holds a NUL byte"), std::string::npos) << nul.body;
  }

  for (size_t n : {0, 2}) {
    protocol::ReadRequest req;
    req.queries.resize(n);
    auto a = HttpClient(port).post("/read", read::snappyReadRequest(req));
    EXPECT_EQ(a.status, 400) << n;
    EXPECT_EQ(a.body, "Can only handle one query.\n") << n;
  }
  EXPECT_EQ(metric("read_lumrin_latency_seconds_count"), lumrinReads);
  EXPECT_EQ(metric("read_lumrin_failed_total"), lumrinErrors);
  EXPECT_EQ(proxy->statements(), statements);
}

TEST_F(ReadEndToEnd, EveryEndpointDownAnswers400WithTheDispatcherText) {
  auto other = PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(other.isOk());
  proxy->setRefuseConnections(true);
  (*other)->setRefuseConnections(true);
  startAdapter({proxy->port(), (*other)->port()});
  auto a = readRaw({{Type::eq, "__name__", "m"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.rfind("error executing read request query: ", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(" (previously: error executing read request query: "), std::string::npos) << a.body;
  EXPECT_EQ(metric("read_lumrin_failed_total"), 1);
}

// Label names and values that hold SQL syntax stay inside their literals.
// With standard_conforming_strings off, a backslash in a literal escapes
// the next character, so the doubled backslashes of the statement stand for
// one each and every value matches itself. With it on, a backslash is an
// ordinary character: the statement keeps its shape, but a name or value
// with a backslash or a double quote (sent as backslash and quote) no
// longer matches what is stored.
void injectionCase(ReadEndToEnd& t, bool standardStrings) {
  if (standardStrings) {
    ASSERT_TRUE(t.pg.exec("ALTER DATABASE " + t.db + " SET standard_conforming_strings = on").isOk());
  }
  t.startAdapter({t.proxy->port()});
  const std::vector<std::string> crafted = {
      "it's",
      "'",
      "''",
      "back\\slash",
      "trail\\",
      "\\",
      "\\'",
      "dq\"uote",
      "/* open",
      "-- dash",
      "'); DROP TABLE metrics; --",
      "$$dollar$$",
      "a%_*.b",
      "\x01\x1f\x7f tab\t nl\n",
      "x' OR 'a'='a",
      "\\'; DROP TABLE metrics; --",
  };
  std::vector<protocol::TimeSeries> series;
  for (size_t i = 0; i < crafted.size(); ++i) {
    series.push_back(ts({{"__name__", "inj"}, {"v", crafted[i]}}, {{double(i), 1}}));
    series.push_back(ts({{"__name__", "injname"}, {crafted[i], "n"}}, {{double(i), 1}}));
  }
  t.write(series);
  ASSERT_FALSE(t.HasFailure());
  const int64_t stored = t.tableRows();
  ASSERT_EQ(stored, static_cast<int64_t>(series.size()));

  for (size_t i = 0; i < crafted.size(); ++i) {
    const std::string& v = crafted[i];
    SCOPED_TRACE("value #" + std::to_string(i));
    const bool matches = !standardStrings || v.find_first_of("\\\"") == std::string::npos;
    auto byValue = t.read({{Type::eq, "__name__", "inj"}, {Type::eq, "v", v}});
    ASSERT_EQ(byValue.size(), matches ? 1u : 0u);
    if (matches) {
      EXPECT_EQ(byValue[0].samples.at(0).value, double(i));
    }
    auto byName = t.read({{Type::eq, "__name__", "injname"}, {Type::eq, v, "n"}});
    ASSERT_EQ(byName.size(), matches ? 1u : 0u);
    if (matches) {
      EXPECT_EQ(byName[0].samples.at(0).value, double(i));
    }
    // Everything but the one series.
    auto others = t.read({{Type::eq, "__name__", "inj"}, {Type::neq, "v", v}});
    EXPECT_EQ(others.size(), matches ? crafted.size() - 1 : crafted.size());
  }
  // A byte that is not UTF-8 is refused by the server as a whole statement.
  auto bin = t.readRaw({{Type::eq, "__name__", "inj"}, {Type::eq, "v", "\xff\xfe'"}});
  EXPECT_EQ(bin.status, 400);
  EXPECT_NE(bin.body.find("invalid byte sequence for encoding"), std::string::npos) << bin.body;

  EXPECT_EQ(t.tableRows(), stored);
  auto sc = t.pg.query("SELECT setting FROM pg_settings WHERE name = 'standard_conforming_strings'", t.db);
  ASSERT_TRUE(sc.isOk());
  EXPECT_EQ((*sc)[0][0].value_or(""), standardStrings ? "on" : "off");
}

TEST_F(ReadEndToEnd, CraftedNamesAndValuesWithBackslashLiterals) { injectionCase(*this, false); }

TEST_F(ReadEndToEnd, CraftedNamesAndValuesWithStandardLiterals) { injectionCase(*this, true); }

}  // namespace
}  // namespace lpa::testing::write
