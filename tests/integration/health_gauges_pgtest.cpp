// The real adapter binary against the test database: /-/healthy and
// /-/ready as its endpoints go away and come back, and the gauges of the
// pools, the routes in flight, the read slots and the body budget as
// requests hold them.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/read_limits.h"
#include "integration/adapter_test.h"
#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "lumrin/pg_handles.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "lumrin_prometheus_adapter_";

// The value of the series `series` (name and labels as exposed, prefix
// left out) in the adapter's /metrics, or nothing when it is absent.
std::optional<double> gauge(uint16_t port, const std::string& series) {
  auto r = test::exchange(port, test::simpleRequest("GET", "/metrics"));
  if (!r || r->status != 200) return std::nullopt;
  std::istringstream lines(r->body);
  const std::string want = kPrefix + series + " ";
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(want, 0) == 0) return std::stod(l.substr(want.size()));
  return std::nullopt;
}

bool gaugeIs(uint16_t port, const std::string& series, double value) {
  auto v = gauge(port, series);
  return v && *v == value;
}

// User and system CPU of process `pid` so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

struct HealthGauges : test::AdapterTest {
  PgServer& pg = PgServer::shared();
  std::string db;
};

// /-/ready follows the endpoints the pools probe: 200 while one answers,
// 503 naming every endpoint once none does, 200 again within seconds of one
// coming back; /-/healthy answers 200 throughout; both for GET and HEAD,
// and 405 for another method. The probes themselves send nothing to the
// database.
TEST_F(HealthGauges, ReadyFollowsTheEndpointsHealthyStays) {
  db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto started = PgProxy::startPlain(pg.host(), pg.port());
  ASSERT_TRUE(started.isOk()) << started.error().message;
  std::unique_ptr<PgProxy> proxy = std::move(*started);
  const int closed = closedPort();
  const std::string up = "127.0.0.1:" + std::to_string(proxy->port());
  const std::string down = "127.0.0.1:" + std::to_string(closed);
  launch("health_" + db, "lumrin_endpoints:\n" +
                             test::endpointYaml("127.0.0.1", closed, "nobody", "x", db, "  connect_timeout: 2\n") +
                             test::endpointYaml("127.0.0.1", proxy->port(), kScramUser, kScramPassword, db));

  auto status = [this](const char* method, const char* path) {
    auto r = test::exchange(port, test::simpleRequest(method, path), std::string_view(method) == "HEAD");
    return r ? r->status : -1;
  };
  auto expectHealthy = [&] {
    auto r = test::exchange(port, test::simpleRequest("GET", "/-/healthy"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "Lumrin Prometheus Adapter is Healthy.\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(status("HEAD", "/-/healthy"), 200);
  };

  ASSERT_TRUE(eventually([&] { return status("GET", "/-/ready") == 200; }, 20s)) << proc->stderrText();
  {
    auto r = test::exchange(port, test::simpleRequest("GET", "/-/ready"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "Lumrin Prometheus Adapter is Ready.\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    auto h = test::exchange(port, test::simpleRequest("HEAD", "/-/ready"), true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "");
  }
  expectHealthy();
  for (const char* path : {"/-/healthy", "/-/ready"}) {
    auto r = test::exchange(port, test::simpleRequest("POST", path, "Content-Length: 0\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << path;
    EXPECT_EQ(r->header("Allow"), "GET, HEAD") << path;
  }
  EXPECT_TRUE(eventually([&] { return gaugeIs(port, "endpoint_up{endpoint=\"" + up + "\"}", 1); }, 10s));
  EXPECT_TRUE(gaugeIs(port, "endpoint_up{endpoint=\"" + down + "\"}", 0));

  // A thousand probes: no query of their own reaches the database (the
  // pools' own probes, about one a second for each pool, do), and their
  // CPU is reported.
  const uint64_t statementsBefore = proxy->statements() + proxy->pings();
  const long ticksBefore = cpuTicks(proc->pid());
  const auto startedAt = std::chrono::steady_clock::now();
  {
    test::RawConnection c(port);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(c.send(test::simpleRequest("GET", "/-/ready")));
      auto r = c.readResponse();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
    }
  }
  const long ticks = cpuTicks(proc->pid()) - ticksBefore;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  const uint64_t sent = proxy->statements() + proxy->pings() - statementsBefore;
  EXPECT_LE(sent, static_cast<uint64_t>(4 * (seconds + 2))) << "over " << seconds << " s";
  std::cout << "1000 /-/ready probes: " << 1000.0 * ticks / sysconf(_SC_CLK_TCK) / 1000 << " ms of adapter CPU per "
            << "probe (" << ticks << " ticks), " << sent << " statements from the pools' own probes\n";
  RecordProperty("ready_probe_cpu_us", std::to_string(1e6 * ticks / sysconf(_SC_CLK_TCK) / 1000));

  // Every endpoint down: 503 naming them, in file order.
  proxy->setRefuseConnections(true);
  proxy->dropConnections();
  ASSERT_TRUE(eventually([&] { return status("GET", "/-/ready") == 503; }, 20s));
  {
    auto r = test::exchange(port, test::simpleRequest("GET", "/-/ready"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body,
              "Lumrin Prometheus Adapter is not ready: no database endpoint answers: " + down + ", " + up + ".\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(status("HEAD", "/-/ready"), 503);
  }
  expectHealthy();
  EXPECT_TRUE(gaugeIs(port, "endpoint_up{endpoint=\"" + up + "\"}", 0));

  // Back: ready within seconds, with no request to the database needed.
  proxy->setRefuseConnections(false);
  EXPECT_TRUE(eventually([&] { return status("GET", "/-/ready") == 200; }, 10s));
  EXPECT_TRUE(gaugeIs(port, "endpoint_up{endpoint=\"" + up + "\"}", 1));
  // Counted like the other routes.
  EXPECT_TRUE(gauge(port, "http_requests_total{code=\"200\",handler=\"/-/ready\"}").value_or(0) >= 1000);
  EXPECT_TRUE(gauge(port, "http_requests_total{code=\"503\",handler=\"/-/ready\"}").value_or(0) >= 1);
}

// Requests held in the database, in the read slots and in the middle of
// their body show in the gauges while they are held, and leave them when
// they go.
TEST_F(HealthGauges, GaugesFollowWhatRequestsHold) {
  db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  const size_t slots = concurrentReads();
  launch("gauges_" + db, "lumrin_endpoints:\n" +
                             test::endpointYaml(pg.host(), pg.port(), kScramUser, kScramPassword, db,
                                                "  write_pool_size_max: 1\n  read_timeout: 60\n  read_pool_size_max: " +
                                                    std::to_string(slots + 2) + "\n  write_timeout: 60\n"));
  const std::string ep = pg.host() + ":" + std::to_string(pg.port());
  auto pool = [&](const char* name, const char* which) {
    return std::string(name) + "{endpoint=\"" + ep + "\",pool=\"" + which + "\"}";
  };
  EXPECT_TRUE(gaugeIs(port, pool("pool_max_connections", "write"), 1));
  EXPECT_TRUE(gaugeIs(port, pool("pool_max_connections", "read"), static_cast<double>(slots + 2)));
  // The pools' probes keep one connection idle in each (made before the
  // lock below, which their set-up would wait for).
  for (const char* which : {"read", "write"})
    ASSERT_TRUE(eventually([&] { return gaugeIs(port, pool("pool_connections_idle", which), 1); }, 10s)) << which;

  // Every statement on metrics waits for this lock.
  lumrin::PGconnPtr lock(PQconnectdb(pg.dsn(kScramUser, kScramPassword, db).c_str()));
  ASSERT_EQ(PQstatus(lock.get()), CONNECTION_OK) << PQerrorMessage(lock.get());
  lumrin::PGresultPtr locked(
      PQexec(lock.get(), ("BEGIN; LOCK TABLE " + db + ".metrics IN ACCESS EXCLUSIVE MODE").c_str()));
  ASSERT_EQ(PQresultStatus(locked.get()), PGRES_COMMAND_OK) << PQerrorMessage(lock.get());

  // Two writes on a pool of one: one holds the connection, one waits for it.
  std::vector<std::future<HttpAnswer>> requests;
  for (int i = 0; i < 2; ++i)
    requests.push_back(std::async(std::launch::async, [p = port, i] {
      HttpClient http(p);
      return http.post("/write", oneSeriesWriteBody({{"__name__", "held"}}, {{1.0, 1000 * int64_t(i + 1)}}));
    }));
  EXPECT_TRUE(eventually([&] { return gaugeIs(port, pool("pool_connections_in_use", "write"), 1); }));
  EXPECT_TRUE(eventually([&] { return gaugeIs(port, pool("pool_waiting_requests", "write"), 1); }));
  EXPECT_TRUE(gaugeIs(port, pool("pool_connections_idle", "write"), 0));
  EXPECT_TRUE(gaugeIs(port, "http_requests_in_flight{handler=\"/write\"}", 2));

  // One read more than there are slots: it waits for one.
  for (size_t i = 0; i <= slots; ++i)
    requests.push_back(std::async(std::launch::async, [p = port] {
      HttpClient http(p);
      return http.post("/read", read::nameReadBody("held", 0, 10000));
    }));
  EXPECT_TRUE(eventually([&] { return gaugeIs(port, "read_slot_waiting_requests", 1); }));
  // Every read holds a slot; the one the probe made is in use, the others
  // are being made (their set-up waits for the lock too).
  EXPECT_TRUE(gaugeIs(port, "http_requests_in_flight{handler=\"/read\"}", static_cast<double>(slots + 1)))
      << gauge(port, "http_requests_in_flight{handler=\"/read\"}").value_or(-1);
  EXPECT_GE(gauge(port, pool("pool_connections_in_use", "read")).value_or(-1), 1);
  EXPECT_TRUE(gaugeIs(port, "http_requests_in_flight{handler=\"/metrics\"}", 1));  // the scrape itself

  // A body half sent holds its share of the body budget (beside what the
  // bodies of the requests held in the database hold).
  const double held = gauge(port, "body_budget_in_use_bytes").value_or(-1);
  EXPECT_GE(held, 0);
  {
    test::RawConnection half(port);
    ASSERT_TRUE(half.connected());
    ASSERT_TRUE(
        half.send("POST /write HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
                  "Content-Encoding: snappy\r\nContent-Length: 100000\r\n\r\n" +
                  std::string(50000, 'x')));
    EXPECT_TRUE(eventually([&] { return gauge(port, "body_budget_in_use_bytes").value_or(0) >= held + 50000; }))
        << gauge(port, "body_budget_in_use_bytes").value_or(-1) << " beside " << held;
  }
  EXPECT_TRUE(eventually([&] { return gaugeIs(port, "body_budget_in_use_bytes", held); }));

  // The lock goes: everything is answered and the gauges fall back.
  lock.reset();
  for (auto& r : requests) EXPECT_TRUE(r.get().error.empty());  // answered, whatever the status
  EXPECT_TRUE(eventually([&] { return gaugeIs(port, pool("pool_connections_in_use", "write"), 0); }));
  EXPECT_TRUE(gaugeIs(port, pool("pool_waiting_requests", "write"), 0));
  EXPECT_TRUE(gaugeIs(port, pool("pool_connections_in_use", "read"), 0));
  EXPECT_TRUE(gaugeIs(port, "read_slot_waiting_requests", 0));
  EXPECT_TRUE(gaugeIs(port, "http_requests_in_flight{handler=\"/write\"}", 0));
  EXPECT_TRUE(gaugeIs(port, "http_requests_in_flight{handler=\"/read\"}", 0));
  EXPECT_TRUE(eventually([&] { return gaugeIs(port, "body_budget_in_use_bytes", 0); }));
}

}  // namespace
}  // namespace lpa::testing::write
