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

#include "integration/process_util.h"
#include "support/write_body.h"
#include "integration/write_pg_support.h"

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

// A loopback port that nothing listens on.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct WriteLimits : ::testing::Test {
  // The test database as the one endpoint, or beside an endpoint that
  // refuses connections, before or after it.
  enum class Down { none, first, last };
  void start(Down down = Down::none) {
    if (proc) proc->kill();
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    configPath = ::testing::TempDir() + "write_limits_" + db + ".yml";
    const std::string downEntry =
        lpa::test::endpointYaml("127.0.0.1", closedPort(), "nobody", "x", db, "  connect_timeout: 2\n");
    std::string yaml = "lumrin_endpoints:\n";
    if (down == Down::first) yaml += downEntry;
    yaml += lpa::test::endpointYaml(pg.host(), pg.port(), kScramUser, kScramPassword, db,
                                    "  write_pool_size_max: 4\n  write_timeout: 10\n");
    if (down == Down::last) yaml += downEntry;
    proc = lpa::test::startAdapterOnConfig(configPath, yaml);
    ASSERT_NE(proc, nullptr);
    port = proc->waitForPort();
    ASSERT_NE(port, 0) << proc->stderrText();
  }
  void TearDown() override {
    if (proc) proc->kill();
    if (!configPath.empty()) ::unlink(configPath.c_str());
  }

  // A series `name` with the samples given.
  static std::string body(const std::string& name, std::vector<protocol::Sample> samples) {
    protocol::WriteRequest wr;
    wr.timeseries.resize(1);
    wr.timeseries[0].labels = {{"__name__", name}};
    wr.timeseries[0].samples = std::move(samples);
    return snappyWriteBody(wr);
  }

  PgServer& pg = PgServer::shared();
  std::string db, configPath;
  std::unique_ptr<lpa::test::Process> proc;
  uint16_t port = 0;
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

}  // namespace
}  // namespace lpa::testing::write
