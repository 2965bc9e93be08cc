// real-binary: the stop on SIGTERM and SIGINT and the SIGHUP that changes
// nothing. A write whose INSERT waits on a table lock stands for a request
// in progress: the test holds the lock in a transaction of its own and lets
// it go when the case needs it.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/pg/test_db.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "lumrin/pg_handles.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

constexpr int kSamples = 20;

// True when a listening socket could be bound to 127.0.0.1:port now, the
// way a restarted adapter binds it (SO_REUSEADDR, as the listener sets it).
bool portBindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The stderr line that holds `msg` (empty when none does).
std::string logLine(const std::string& err, const std::string& msg) {
  for (const auto& line : test::splitLines(err)) {
    if (line.find("msg=\"" + msg) != std::string::npos) return line;
  }
  return "";
}

class GracefulStop : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = pg_.createDatabase();
    ASSERT_FALSE(db_.empty());
    configPath_ = ::testing::TempDir() + "graceful_stop_" + db_ + ".yml";
  }

  void TearDown() override {
    lock_.reset();
    if (writer_.valid()) writer_.wait();
    if (proc_) {
      auto out = proc_->kill();
      if (HasFailure()) std::cerr << "adapter: exit " << out.exitStatus << " signal " << out.signal << "\n" << out.err;
    }
    ::unlink(configPath_.c_str());
  }

  void launch(const std::string& drainTime) {
    {
      std::ofstream f(configPath_);
      f << "lumrin_endpoints:\n" << test::endpointYaml(pg_.host(), pg_.port(), kScramUser, kScramPassword, db_);
    }
    test::ProcessSpec launch;
    launch.args = {"-config.file",         configPath_, "-web.listen-address", "127.0.0.1:0",
                   "-shutdown.drain-time", drainTime};
    proc_ = test::Process::start(launch);
    ASSERT_NE(proc_, nullptr);
    port_ = proc_->waitForPort();
    ASSERT_NE(port_, 0) << proc_->stderrText();
    // The pools connect at start-up, and a new connection's set-up waits
    // for the table lock as well: wait until both have their connection.
    ASSERT_TRUE(eventually([this] {
      auto r = test::exchange(port_, test::simpleRequest("GET", "/metrics"));
      if (!r) return false;
      for (const char* pool : {"read", "write"}) {
        const std::string line = "lumrin_prometheus_adapter_pool_connections_idle{endpoint=\"" + pg_.host() + ":" +
                                 std::to_string(pg_.port()) + "\",pool=\"" + pool + "\"} 1\n";
        if (r->body.find(line) == std::string::npos) return false;
      }
      return true;
    }));
  }

  // Takes the table lock that every INSERT into metrics waits for.
  void lockTable() {
    lock_.reset(PQconnectdb(pg_.dsn(kScramUser, kScramPassword, db_).c_str()));
    ASSERT_EQ(PQstatus(lock_.get()), CONNECTION_OK) << PQerrorMessage(lock_.get());
    lumrin::PGresultPtr r(
        PQexec(lock_.get(), ("BEGIN; LOCK TABLE " + db_ + ".metrics IN ACCESS EXCLUSIVE MODE").c_str()));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(lock_.get());
  }
  void unlockTable() { lock_.reset(); }

  // Backends of the test database that wait for a lock.
  int64_t lockWaiters() {
    auto r =
        pg_.query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ + "' AND wait_event_type = 'Lock'");
    return r && !r->empty() && (*r)[0][0] ? std::stoll(*(*r)[0][0]) : -1;
  }
  bool waitForLockWaiters(int64_t n) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      if (lockWaiters() == n) return true;
    }
    return false;
  }

  // Sends one write of kSamples samples on a thread of its own.
  void startWrite() {
    writer_ = std::async(std::launch::async, [port = port_] {
      std::vector<protocol::Sample> samples;
      for (int i = 0; i < kSamples; ++i) samples.push_back({double(i), 1000 * int64_t(i + 1)});
      HttpClient http(port);
      return http.post("/write", oneSeriesWriteBody({{"__name__", "stop"}}, samples));
    });
  }

  // Sends `sig` to the adapter and waits for the line it logs then.
  void signal(int sig, const std::string& line) {
    ASSERT_EQ(::kill(proc_->pid(), sig), 0);
    ASSERT_TRUE(proc_->waitForStderr(line)) << proc_->stderrText();
  }

  PgServer& pg_ = PgServer::shared();
  std::string db_, configPath_;
  std::unique_ptr<test::Process> proc_;
  uint16_t port_ = 0;
  lumrin::PGconnPtr lock_;
  std::future<HttpAnswer> writer_;
};

// SIGTERM and SIGINT alike: the listening socket goes at once, the write in
// progress is answered once its lock goes, and the process ends with 0.
TEST_F(GracefulStop, RequestInProgressIsAnsweredThenTheProcessExitsZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    ASSERT_NO_FATAL_FAILURE(launch("30s"));
    const int64_t before = countRows(pg_, db_);
    ASSERT_NO_FATAL_FAILURE(lockTable());
    startWrite();
    ASSERT_TRUE(waitForLockWaiters(1));
    ASSERT_NO_FATAL_FAILURE(signal(sig, "Stopping: finishing requests in progress"));

    bool freed = false;
    for (int i = 0; i < 200 && !freed; ++i, std::this_thread::sleep_for(10ms)) freed = portBindable(port_);
    EXPECT_TRUE(freed) << "the listen port is still taken after the stop signal";
    EXPECT_EQ(writer_.wait_for(0s), std::future_status::timeout) << "the write ended before its lock went";
    EXPECT_EQ(lockWaiters(), 1);

    unlockTable();
    const HttpAnswer a = writer_.get();
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    const auto out = proc_->wait(60);
    EXPECT_EQ(out.exitStatus, 0) << out.err;
    EXPECT_NE(logLine(out.err, "Final outcome").find("err=null"), std::string::npos) << out.err;
    EXPECT_EQ(countRows(pg_, db_), before + kSamples);
    proc_.reset();
  }
}

// A request still running when the drain time is over is cancelled in the
// database and answered as any cancelled request; the process still ends
// with 0.
TEST_F(GracefulStop, ShortDrainTimeCancelsWhatIsStillRunning) {
  ASSERT_NO_FATAL_FAILURE(launch("1s"));
  ASSERT_NO_FATAL_FAILURE(lockTable());
  startWrite();
  ASSERT_TRUE(waitForLockWaiters(1));
  ASSERT_NO_FATAL_FAILURE(signal(SIGTERM, "Stopping: finishing requests in progress"));

  const HttpAnswer a = writer_.get();
  EXPECT_EQ(a.status, 500) << a.error << a.body;
  const auto out = proc_->wait(60);
  EXPECT_EQ(out.exitStatus, 0) << out.err;
  EXPECT_NE(logLine(out.err, "Final outcome").find("err=null"), std::string::npos) << out.err;
  EXPECT_NE(logLine(out.err, "Cancelling the requests still in progress").find("level=warn"), std::string::npos)
      << out.err;
  // The INSERT was cancelled in the database, not left waiting for the lock.
  EXPECT_TRUE(waitForLockWaiters(0));
  unlockTable();
  EXPECT_EQ(countRows(pg_, db_), 0);
}

// A second stop signal while requests are being finished ends the process
// at once, by that signal.
TEST_F(GracefulStop, SecondSignalEndsTheProcessAtOnce) {
  ASSERT_NO_FATAL_FAILURE(launch("30s"));
  ASSERT_NO_FATAL_FAILURE(lockTable());
  startWrite();
  ASSERT_TRUE(waitForLockWaiters(1));
  ASSERT_NO_FATAL_FAILURE(signal(SIGTERM, "Stopping: finishing requests in progress"));
  ASSERT_EQ(::kill(proc_->pid(), SIGTERM), 0);
  const auto out = proc_->wait(10);
  EXPECT_EQ(out.signal, SIGTERM) << "exit " << out.exitStatus << "\n" << out.err;
  EXPECT_EQ(logLine(out.err, "Final outcome"), "") << out.err;
  unlockTable();
}

// SIGHUP reloads nothing: a warning, and the process serves on.
TEST_F(GracefulStop, SighupIsLoggedAndIgnored) {
  ASSERT_NO_FATAL_FAILURE(launch("30s"));
  ASSERT_NO_FATAL_FAILURE(signal(SIGHUP, "Ignoring SIGHUP: the configuration is only read at start-up"));
  EXPECT_NE(logLine(proc_->stderrText(), "Ignoring SIGHUP").find("level=warn"), std::string::npos);
  auto landing = test::exchange(port_, test::simpleRequest("GET", "/"));
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->status, 200);
  startWrite();
  const HttpAnswer a = writer_.get();
  EXPECT_EQ(a.status, 200) << a.error << a.body;
  EXPECT_EQ(countRows(pg_, db_), kSamples);
}

}  // namespace
}  // namespace lpa::testing::write
