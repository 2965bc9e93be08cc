// The real adapter binary with one of its endpoints down: every request of a
// concurrent burst is answered by the healthy endpoint, whether the other
// refuses connections or never answers and wherever it stands in the list;
// requests in sequence keep the round-robin order; and each failed attempt
// shows up in the log and in the per-endpoint attempt counters.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <latch>
#include <thread>

#include "app/read_limits.h"
#include "integration/adapter_test.h"
#include "integration/black_hole.h"
#include "integration/pg/own_database.h"
#include "integration/pg/proxy.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "support/ports.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "lumrin_prometheus_adapter_";
constexpr const char* kFailoverLine = "msg=\"Endpoint attempt failed, trying the next endpoint\"";

struct Endpoint {
  std::string host;
  int port;
  bool down = false;  // refuses or never answers: short time-outs
};

struct Failover : OwnDatabase<lpa::test::AdapterTest> {
  std::unique_ptr<PgProxy> proxy() {
    auto p = PgProxy::startPlain(pg.host(), pg.port());
    EXPECT_TRUE(p.isOk()) << p.error().message;
    return p ? std::move(*p) : nullptr;
  }

  // Starts the adapter with these endpoints, in this order. An endpoint that
  // is down gives up on a connection after 2 s and on an attempt after 3 s;
  // a healthy one has time enough for a burst of new connections on a slow
  // (sanitizer) build.
  void start(const std::vector<Endpoint>& eps) {
    std::string yaml = "lumrin_endpoints:\n";
    for (const auto& e : eps) {
      yaml += lpa::test::endpointYaml("\"" + e.host + "\"", e.port, kScramUser, kScramPassword, db,
                                      e.down ? "  connect_timeout: 2\n  read_timeout: 3\n  write_timeout: 3\n"
                                             : "  connect_timeout: 20\n  read_timeout: 20\n  write_timeout: 20\n");
    }
    launch("failover_" + db, yaml);
  }

  HttpAnswer write(int id) {
    return HttpClient(port).post("/write", oneSeriesWriteBody({{"__name__", "failover"}, {"req", std::to_string(id)}},
                                                              {{1.0, 1000}, {2.0, 2000}}));
  }
  HttpAnswer read() { return HttpClient(port).post("/read", read::nameReadBody("failover", 0, 10'000)); }

  // 60 writes and `reads` (at most 60) reads at once, each on a connection
  // of its own; the statuses that are not 200, with their bodies.
  std::vector<std::string> burst(int reads = 60) {
    constexpr int kWrites = 60;
    std::latch go(kWrites + reads);
    std::mutex mu;
    std::vector<std::string> bad;
    std::vector<std::thread> ts;
    for (int i = 0; i < kWrites + reads; ++i) {
      const bool isRead = i % 2 && i / 2 < reads;
      ts.emplace_back([&, i, isRead] {
        go.arrive_and_wait();
        HttpAnswer a = isRead ? read() : write(i);
        if (a.status != 200) {
          std::lock_guard lk(mu);
          bad.push_back((isRead ? "read " : "write ") + std::to_string(a.status) + ": " + a.body + a.error);
        }
      });
    }
    for (auto& t : ts) t.join();
    return bad;
  }

  std::string metricsPage() { return HttpClient(port).post("/metrics", "", "GET").body; }

  double attempts(const std::string& page, const std::string& endpoint, const std::string& outcome) {
    const std::string key =
        std::string(kPrefix) + "endpoint_attempts_total{endpoint=\"" + endpoint + "\",outcome=\"" + outcome + "\"} ";
    const auto at = page.find(key);
    if (at == std::string::npos) return -1;
    return std::stod(page.substr(at + key.size()));
  }
};

TEST_F(Failover, BurstWithARefusingEndpointFirstOrLastAllAnswered) {
  auto up = proxy();
  ASSERT_NE(up, nullptr);
  const int refused = closedPort();
  ASSERT_NE(refused, 0);
  for (bool downFirst : {true, false}) {
    SCOPED_TRACE(downFirst ? "refusing endpoint first" : "refusing endpoint last");
    std::vector<Endpoint> eps = {{"127.0.0.1", refused, true}, {"127.0.0.1", up->port()}};
    if (!downFirst) std::swap(eps[0], eps[1]);
    start(eps);
    const auto bad = burst();
    EXPECT_TRUE(bad.empty()) << bad.size() << " failed, first: " << bad.front();
    // Every request that met the refusing endpoint went on to the other.
    const std::string page = metricsPage();
    const std::string down = "127.0.0.1:" + std::to_string(refused);
    // Refused at once, or, on a slow machine, out of time while waiting for
    // a place in that endpoint's pool among the burst's other requests.
    EXPECT_GT(attempts(page, down, "error") + attempts(page, down, "timeout"), 0) << page;
    EXPECT_EQ(attempts(page, down, "ok"), 0);
    EXPECT_EQ(attempts(page, "127.0.0.1:" + std::to_string(up->port()), "ok"), 120);
    proc->kill();
    proc.reset();
  }
  EXPECT_EQ(countRows(pg, db), 2 * 60 * 2);
}

TEST_F(Failover, BurstWithABlackHoledEndpointFirstOrLastAllAnsweredInTime) {
  auto up = proxy();
  ASSERT_NE(up, nullptr);
  BlackHole hole;
  ASSERT_TRUE(hole.open());
  for (bool downFirst : {true, false}) {
    SCOPED_TRACE(downFirst ? "silent endpoint first" : "silent endpoint last");
    std::vector<Endpoint> eps = {{"::1", hole.port(), true}, {"127.0.0.1", up->port()}};
    if (!downFirst) std::swap(eps[0], eps[1]);
    start(eps);
    const auto began = std::chrono::steady_clock::now();
    // Reads run a few at a time (as many as the adapter has read slots), and
    // each one that starts on the silent endpoint holds its slot for that
    // endpoint's time-out: four reads to a slot keep the burst's reads well
    // within their 30 s in the waiting line on any number of processors
    // (sixty would take some 28 s with four slots).
    const int reads = static_cast<int>(std::min<size_t>(60, 4 * lpa::concurrentReads()));
    const auto bad = burst(reads);
    // Well inside the 60 s deadline: an attempt on the silent endpoint ends
    // with its own time-out, and the request goes on.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_TRUE(bad.empty()) << bad.size() << " failed, first: " << bad.front();
    const std::string page = metricsPage();
    EXPECT_GT(attempts(page, "[::1]:" + std::to_string(hole.port()), "timeout"), 0) << page;
    proc->kill();
    proc.reset();
  }
}

// Three endpoints A, B, C in sequence, B taken down after the first request:
// the order is the counter's, the failed attempt is logged once at warn with
// its endpoint and number, and the counters tell the endpoints apart.
TEST_F(Failover, EndpointDownMidRunInLogAndCounters) {
  std::array<std::unique_ptr<PgProxy>, 3> p;
  for (auto& x : p) {
    x = proxy();
    ASSERT_NE(x, nullptr);
  }
  start({{"127.0.0.1", p[0]->port()}, {"127.0.0.1", p[1]->port()}, {"127.0.0.1", p[2]->port()}});
  auto executes = [&] { return std::array<uint64_t, 3>{p[0]->executes(), p[1]->executes(), p[2]->executes()}; };
  using E = std::array<uint64_t, 3>;

  ASSERT_EQ(write(1).status, 200);  // pick 0: A
  EXPECT_EQ(executes(), (E{2, 0, 0}));
  p[1]->setRefuseConnections(true);
  p[1]->dropConnections();
  auto second = write(2);
  ASSERT_EQ(second.status, 200) << second.body;  // pick 1: B fails, pick 2: C
  EXPECT_EQ(executes(), (E{2, 0, 2}));
  ASSERT_EQ(write(3).status, 200);  // pick 3: A
  EXPECT_EQ(executes(), (E{4, 0, 2}));

  const std::string name = [&](int i) { return "127.0.0.1:" + std::to_string(p[i]->port()); }(1);
  std::vector<std::string> lines;
  for (const auto& l : lpa::test::splitLines(proc->stderrText())) {
    if (l.find(kFailoverLine) != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u) << proc->stderrText();
  EXPECT_NE(lines[0].find("level=warn"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("endpoint=" + name + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("attempt=1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("err=\"error closing write batch: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(kScramPassword), std::string::npos) << lines[0];

  const std::string page = metricsPage();
  auto at = [&](int i, const char* outcome) {
    return attempts(page, "127.0.0.1:" + std::to_string(p[i]->port()), outcome);
  };
  EXPECT_EQ(at(0, "ok"), 2) << page;
  EXPECT_EQ(at(1, "error"), 1);
  EXPECT_EQ(at(1, "ok"), 0);
  EXPECT_EQ(at(2, "ok"), 1);
  EXPECT_EQ(at(2, "timeout"), 0);

  // The page with the new family passes promtool, lint included.
  const std::string file = ::testing::TempDir() + "failover_metrics_" + db;
  const std::string out = file + ".out";
  std::ofstream(file) << page;
  const int rc = std::system(("/usr/bin/promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string findings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << findings;
  EXPECT_EQ(findings, "");
  ::unlink(file.c_str());
  ::unlink(out.c_str());
}

}  // namespace
}  // namespace lpa::testing::write
