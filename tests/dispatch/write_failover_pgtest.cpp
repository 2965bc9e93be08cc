// Three endpoints in front of the test database, some of them down: the
// round-robin order of the attempts, the failover error text, and what the
// /write handler answers and counts.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "app/write_handler.h"
#include "common/log.h"
#include "dispatch/dispatcher.h"
#include "integration/pg/proxy.h"
#include "integration/write_pg_support.h"
#include "lumrin/endpoint.h"
#include "metrics/metrics.h"
#include "support/endpoint_settings.h"
#include "support/test_server.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

struct WriteFailover : ::testing::Test {
  void SetUp() override {
    setupLogging();
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    std::vector<std::shared_ptr<const Database>> ops;
    for (auto& p : proxies) {
      auto started = PgProxy::startPlain(pg.host(), pg.port());
      ASSERT_TRUE(started.isOk()) << started.error().message;
      p = std::move(*started);
      auto es = endpointSettings(p->host(), p->port(), kScramUser, kScramPassword, db);
      es.connectTimeout = 5;
      auto made = lumrin::newLumrinEndpoint(es, lumrin::makeServices());
      ASSERT_TRUE(made.isOk()) << made.error().message;
      ops.push_back(lumrin::endpoint(std::move(*made)));
    }
    dispatcher.emplace(ops, 3);
    adapter.database = &*dispatcher;
    server.emplace(writeHandler(adapter, {budgets, metrics}));
    ASSERT_NE(server->port(), 0);
  }
  void TearDown() override { server.reset(); }

  // Posts one series of `samples` samples; returns the answer.
  HttpAnswer post(int id, int samples = 3) {
    protocol::WriteRequest wr;
    wr.timeseries.resize(1);
    wr.timeseries[0].labels = {{"__name__", "failover"}, {"req", std::to_string(id)}};
    for (int k = 0; k < samples; ++k) wr.timeseries[0].samples.push_back({double(k), 1000 + k});
    return HttpClient(server->port()).post("/write", snappyWriteBody(wr));
  }
  // Takes an endpoint down: no new connections, and the open ones end.
  void down(int i) {
    proxies[i]->setRefuseConnections(true);
    proxies[i]->dropConnections();
  }
  std::array<uint64_t, 3> executes() const {
    return {proxies[0]->executes(), proxies[1]->executes(), proxies[2]->executes()};
  }

  PgServer& pg = PgServer::shared();
  std::string db;
  std::array<std::unique_ptr<PgProxy>, 3> proxies;  // endpoints A, B, C
  std::optional<dispatch::Dispatcher> dispatcher;
  LumrinPrometheusAdapter adapter;
  RequestBudgets budgets;
  metrics::AdapterMetrics metrics;
  std::optional<test::TestServer> server;
};

TEST_F(WriteFailover, RoundRobinSkipsEndpointsThatAreDown) {
  using E = std::array<uint64_t, 3>;
  down(1);  // B

  ASSERT_EQ(post(1).status, 200);  // pick 0: A
  EXPECT_EQ(executes(), (E{3, 0, 0}));
  ASSERT_EQ(post(2).status, 200);  // pick 1: B fails, pick 2: C
  EXPECT_EQ(executes(), (E{3, 0, 3}));
  ASSERT_EQ(post(3).status, 200);  // pick 3: A
  EXPECT_EQ(executes(), (E{6, 0, 3}));

  down(2);                         // B and C
  ASSERT_EQ(post(4).status, 200);  // picks 4, 5 fail; pick 6: A
  EXPECT_EQ(executes(), (E{9, 0, 3}));
  EXPECT_EQ(dispatcher->picks(), 7u);
  EXPECT_EQ(countRows(pg, db), 12);
}

TEST_F(WriteFailover, AllEndpointsDownAnswers500WithEveryError) {
  for (int i = 0; i < 3; ++i) down(i);
  auto& m = metrics;
  const auto lumrinErrors = m.writeLumrinErrors.value(), writeErrors = m.writeErrors.value();
  const auto durations = m.writeDuration.count(), dbDurations = m.writeLumrinDuration.count();

  auto a = post(1);
  ASSERT_EQ(a.status, 500) << a.error;
  // "<C's error> (previously: <A's error>; <B's error>)": three attempts,
  // each a failed connection to its endpoint.
  const std::string body = a.body;
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body.substr(body.size() - 2), ")\n");
  const auto prev = body.find(" (previously: ");
  ASSERT_NE(prev, std::string::npos) << body;
  const std::string last = body.substr(0, prev);
  const std::string earlier = body.substr(prev + 14, body.size() - 2 - (prev + 14));
  const auto sep = earlier.find("; error closing write batch: ");
  ASSERT_NE(sep, std::string::npos) << body;
  for (const std::string& e : {last, earlier.substr(0, sep), earlier.substr(sep + 2)}) {
    EXPECT_EQ(e.rfind("error closing write batch: ", 0), 0u) << e;
  }
  EXPECT_EQ(dispatcher->picks(), 3u);

  EXPECT_EQ(m.writeLumrinErrors.value(), lumrinErrors + 1);
  EXPECT_EQ(m.writeErrors.value(), writeErrors);
  EXPECT_EQ(m.writeDuration.count(), durations + 1);
  EXPECT_EQ(m.writeLumrinDuration.count(), dbDurations + 1);
  EXPECT_EQ(countRows(pg, db), 0);

  // Back up: the next request succeeds on the endpoint whose turn it is.
  for (auto& p : proxies) p->setRefuseConnections(false);
  EXPECT_EQ(post(2).status, 200);
  EXPECT_EQ(m.writeLumrinErrors.value(), lumrinErrors + 1);
  EXPECT_EQ(countRows(pg, db), 3);
}

}  // namespace
}  // namespace lpa::testing::write
