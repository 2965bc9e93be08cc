// The real adapter binary against the test database: write requests that
// the database cannot hold, bodies that decode into too much, and the
// memory the process keeps through them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "app/write_limits.h"
#include "integration/adapter_test.h"
#include "integration/pg/proxy.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "support/ports.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
int64_t statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

struct WriteLimits : lpa::test::AdapterTest {
  // The test database as the one endpoint, or beside an endpoint that
  // refuses connections, before or after it.
  enum class Down { none, first, last };
  // Through the rewriting proxy when reads are made (the test server lacks
  // the labels subscript).
  void start(Down down = Down::none, const std::string& poolSettings = "  write_pool_size_max: 4\n",
             bool forReads = false) {
    if (proc) proc->kill();
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    std::string host = pg.host();
    int dbPort = pg.port();
    if (forReads) {
      auto p = PgProxy::startPlain(pg.host(), pg.port());
      ASSERT_TRUE(p.isOk()) << p.error().message;
      proxy = std::move(*p);
      host = "127.0.0.1";
      dbPort = proxy->port();
    }
    const std::string downEntry =
        lpa::test::endpointYaml("127.0.0.1", closedPort(), "nobody", "x", db, "  connect_timeout: 2\n");
    std::string yaml = "lumrin_endpoints:\n";
    if (down == Down::first) yaml += downEntry;
    yaml +=
        lpa::test::endpointYaml(host, dbPort, kScramUser, kScramPassword, db, poolSettings + "  write_timeout: 10\n");
    if (down == Down::last) yaml += downEntry;
    launch("write_limits_" + db, yaml);
  }

  // A series `name` with the samples given.
  static std::string body(const std::string& name, std::vector<protocol::Sample> samples) {
    return oneSeriesWriteBody({{"__name__", name}}, std::move(samples));
  }

  PgServer& pg = PgServer::shared();
  std::string db;
  std::unique_ptr<PgProxy> proxy;
};

// A time stamp the database cannot hold fails the whole batch: 400 with the
// database's text (Prometheus drops it), and the valid sample beside it is
// not stored either, since the batch is one transaction.
TEST_F(WriteLimits, TimestampTheDatabaseCannotHoldAnswers400AndStoresNothing) {
  start();
  HttpClient c(port);
  auto a = c.post("/write", body("bad_ts", {{1, 1700000000000}, {2, std::numeric_limits<int64_t>::max()}}));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.body.rfind("error closing write batch: ERROR: ", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("(SQLSTATE 22"), std::string::npos) << a.body;
  EXPECT_EQ(countRows(pg, db), 0);
  EXPECT_TRUE(proc->waitForStderr("level=error msg=\"Failed to write data to Lumrin\"", 5));

  // Other database errors stay retryable, and the connection serves on.
  ASSERT_TRUE(pg.installRejectTrigger(db).isOk());
  protocol::WriteRequest wr;
  wr.timeseries.resize(1);
  wr.timeseries[0].labels = {{"__name__", "x"}, {"reject", "40001"}};
  wr.timeseries[0].samples = {{1, 1}};
  EXPECT_EQ(c.post("/write", snappyWriteBody(wr)).status, 500);
  EXPECT_EQ(c.post("/write", body("good", {{1, 1700000000000}})).status, 200);
  EXPECT_EQ(countRows(pg, db), 1);
}

// With an endpoint down beside the database, the last attempt's error
// decides. Down, then a data exception: 400. A data exception, then down:
// 500, so that nothing is dropped on one endpoint's word.
TEST_F(WriteLimits, TheLastAttemptDecidesBetween400And500) {
  const std::string bad = body("bad_ts", {{2, std::numeric_limits<int64_t>::max()}});
  start(Down::first);
  auto first = HttpClient(port).post("/write", bad);
  EXPECT_EQ(first.status, 400) << first.body;
  EXPECT_NE(first.body.find("(SQLSTATE 22"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(" (previously: "), std::string::npos) << first.body;

  start(Down::last);
  auto second = HttpClient(port).post("/write", bad);
  EXPECT_EQ(second.status, 500) << second.body;
  EXPECT_NE(second.body.find("(previously: error closing write batch: ERROR: "), std::string::npos) << second.body;
}

// Three bodies of under 1 MB, each of which decodes into 10 million empty
// samples, at once: each answers 413 before its rows exist, the peak memory
// stays low, memory returns near the start, and the process serves on.
TEST_F(WriteLimits, BodiesThatDecodeIntoTooMuchAnswer413AndCostLittle) {
  start();
  std::string samples;
  samples.reserve(20000000);
  for (int i = 0; i < 10000000; ++i) samples.append("\x12\x00", 2);
  const std::string huge = protocol::compressBody(pbtest::msg(1, samples));
  ASSERT_LT(huge.size(), 1000000u);

  // Warm up: pools and buffers in place before the figures are taken.
  HttpClient warm(port);
  ASSERT_EQ(warm.post("/write", body("warm", {{1, 1700000000000}})).status, 200);
  const int64_t rss0 = statusKb(proc->pid(), "VmRSS");
  const int64_t hwm0 = statusKb(proc->pid(), "VmHWM");
  ASSERT_GT(rss0, 0);

  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return HttpClient(port).post("/write", huge); }));
  }
  for (auto& f : answers) {
    auto a = f.get();
    EXPECT_EQ(a.status, 413) << a.body << a.error;
    EXPECT_EQ(a.body.rfind("write request too large: 10000000 samples in 1 series would take ", 0), 0u) << a.body;
  }
  const int64_t hwm1 = statusKb(proc->pid(), "VmHWM");
  EXPECT_LT(hwm1 - hwm0, 512 * 1024) << "VmHWM grew from " << hwm0 << " kB to " << hwm1 << " kB";

  // The heap gives back what the burst took (the C library's heap: under a
  // sanitizer, whose allocator keeps freed memory on purpose, not checked).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool checkRss = false;
#else
  const bool checkRss = true;
#endif
  int64_t rss = 0;
  for (int i = 0; checkRss && i < 50; ++i) {
    rss = statusKb(proc->pid(), "VmRSS");
    if (rss - rss0 < 32 * 1024) break;
    std::this_thread::sleep_for(100ms);
  }
  if (checkRss) {
    EXPECT_LT(rss - rss0, 32 * 1024) << "VmRSS " << rss0 << " kB before, " << rss << " kB after";
  }

  EXPECT_EQ(warm.post("/write", body("after", {{1, 1700000000000}})).status, 200);
  EXPECT_EQ(countRows(pg, db), 2);
}

// A label name or value with a NUL byte cannot be stored as text: the
// request answers 400 naming the fault and nothing of it is stored, not
// even its valid series; reads over its time range still answer 200.
TEST_F(WriteLimits, NulInALabelAnswers400AndStoresNothing) {
  start(Down::none, "", true);
  HttpClient c(port);
  const std::string nul("a\0b", 3);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"job", nul}, {nul, "x"}}) {
    protocol::WriteRequest wr;
    wr.timeseries.resize(2);
    wr.timeseries[0].labels = {{"__name__", "fine"}};
    wr.timeseries[0].samples = {{1, 1700000000000}};
    wr.timeseries[1].labels = {{"__name__", "nul"}, {name, value}};
    wr.timeseries[1].samples = {{2, 1700000000000}};
    auto a = c.post("/write", snappyWriteBody(wr));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body,
              "invalid label in series 1: a label name or value holds a NUL byte, which the database "
              "cannot store\n");
  }
  EXPECT_EQ(countRows(pg, db), 0);

  ASSERT_EQ(c.post("/write", body("fine", {{1, 1700000000000}})).status, 200);
  protocol::Query q;
  q.startTimestampMs = 1600000000000;
  q.endTimestampMs = 1800000000000;
  q.matchers = {{protocol::LabelMatcher::Type::re, "__name__", ".+"}};
  auto read = c.post("/read", read::snappyReadBody(q));
  EXPECT_EQ(read.status, 200) << read.body;
  auto resp = read::decodeReadResponse(read.body);
  ASSERT_TRUE(resp.isOk()) << resp.error().message;
  ASSERT_EQ(resp->results.size(), 1u);
  EXPECT_EQ(resp->results[0].timeseries.size(), 1u);
}

// A sender of the second remote-write version names its message in the
// Content-Type: 415 naming the one accepted, nothing stored. The first
// version's type, named or not, is stored as always.
TEST_F(WriteLimits, OnlyTheFirstVersionsMessageIsAccepted) {
  start();
  struct Case {
    const char* contentType;
    int status;
  };
  const Case cases[] = {
      {"application/x-protobuf;proto=io.prometheus.write.v2.Request", 415},
      {"application/x-protobuf; Proto=\"io.prometheus.write.v2.Request\"", 415},
      {"application/x-protobuf", 200},
      {"application/x-protobuf;proto=prometheus.WriteRequest", 200},
      {"application/x-protobuf; proto=\"prometheus.WriteRequest\"", 200},
  };
  int64_t stored = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.contentType);
    HttpClient c(port);
    c.setContentType(k.contentType);
    auto a = c.post("/write", body("typed", {{1, 1700000000000 + stored}}));
    EXPECT_EQ(a.status, k.status) << a.body;
    if (k.status == 415) {
      EXPECT_EQ(a.body,
                "unsupported remote-write message type \"io.prometheus.write.v2.Request\": this endpoint "
                "accepts only prometheus.WriteRequest (remote write 1.0)\n");
    } else {
      ++stored;
    }
    EXPECT_EQ(countRows(pg, db), stored);
  }
}

// 200 writes of 5 MB bodies (each some 90 MiB as the budget counts it) at
// once, on the default pool sizes: the peak resident memory stays within the
// budget plus a fixed margin (the bodies as received, under a budget of
// their own, the request threads, the database connections), and the
// memory goes back once the burst is over. Those that find no memory in
// time answer 503.
TEST_F(WriteLimits, ConcurrentWritesStayWithinTheBudgetInRealMemory) {
  start(Down::none, "");
  constexpr int kWriters = 200;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kSeries = 2000;  // the figures are not checked there; the answers and rows are
#else
  constexpr int kSeries = 20000;
#endif
  constexpr int64_t kMarginKb = 256 * 1024;
  // One body for all writers: each stores its own copy of the rows.
  protocol::WriteRequest wr;
  wr.timeseries.resize(kSeries);
  for (int s = 0; s < kSeries; ++s) {
    auto& ts = wr.timeseries[s];
    ts.labels = {{"__name__", "mem_metric_" + std::to_string(s % 50)},
                 {"instance", "host-" + std::to_string(s / 50) + ":9100"},
                 {"job", "node"}};
    for (int k = 3; k < 10; ++k)
      ts.labels.push_back({"label_" + std::to_string(k), "value_" + std::to_string(s * 7 + k)});
    ts.samples = {{static_cast<double>(s), 1700000000000}};
  }
  const std::string shared = snappyWriteBody(wr);

  HttpClient warm(port);
  ASSERT_EQ(warm.post("/write", body("warm", {{1, 1700000000000}})).status, 200);
  const int64_t rss0 = statusKb(proc->pid(), "VmRSS");

  std::vector<std::future<HttpAnswer>> answers;
  for (int w = 0; w < kWriters; ++w) {
    answers.push_back(std::async(std::launch::async, [&] { return HttpClient(port).post("/write", shared); }));
  }
  int ok = 0;
  for (auto& f : answers) {
    auto a = f.get();
    ok += a.status == 200;
    EXPECT_TRUE(a.status == 200 || a.status == 503) << a.status << " " << a.body << a.error;
  }
  EXPECT_GT(ok, 0);

  // The C library's heap: under a sanitizer, whose allocator keeps freed
  // memory on purpose and adds its own, neither figure is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool checkRss = false;
#else
  const bool checkRss = true;
#endif
  const int64_t hwm = statusKb(proc->pid(), "VmHWM");
  if (checkRss) {
    EXPECT_LT(hwm - rss0, static_cast<int64_t>(kWriteMemoryBudget >> 10) + kMarginKb)
        << "VmHWM " << hwm << " kB against " << rss0 << " kB before the burst";
  }

  // The heap gives back what the burst took.
  int64_t rss = 0;
  for (int i = 0; checkRss && i < 50; ++i) {
    rss = statusKb(proc->pid(), "VmRSS");
    if (rss - rss0 < 64 * 1024) break;
    std::this_thread::sleep_for(100ms);
  }
  if (checkRss) {
    EXPECT_LT(rss - rss0, 64 * 1024) << "VmRSS " << rss0 << " kB before, " << rss << " kB after";
  }
  EXPECT_EQ(warm.post("/write", body("after", {{1, 1700000000000}})).status, 200);
  EXPECT_EQ(countRows(pg, db), 2 + int64_t{ok} * kSeries);
}

}  // namespace
}  // namespace lpa::testing::write
