// A read that its sample limit refuses, over two endpoints in front of the
// test database: the client gets the refusal's answer, and the dispatcher
// treats it as the read's outcome: no failed attempt counted or logged, no
// other endpoint tried.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoint_attempts.h"
#include "app/read_handler.h"
#include "app/read_limits.h"
#include "app/request_budgets.h"
#include "dispatch/dispatcher.h"
#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "lumrin/endpoint.h"
#include "metrics/counter_family.h"
#include "support/endpoint_settings.h"
#include "support/handler_server.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

constexpr uint64_t kSampleLimit = 10;
constexpr const char* kFailoverLine = "msg=\"Endpoint attempt failed, trying the next endpoint\"";

struct ReadRefusalPg : ::testing::Test {
  void SetUp() override {
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    // 50 samples of one series, at 1 s to 50 s.
    ASSERT_TRUE(pg.exec("SET search_path TO " + db +
                            "; INSERT INTO metrics SELECT '{\"__name__\": \"refused\"}', '0123456789abcdef', "
                            "to_timestamp(i), i, i FROM generate_series(1, 50) i",
                        db)
                    .isOk());
    std::vector<std::shared_ptr<const Database>> endpoints;
    for (size_t i = 0; i < proxies.size(); ++i) {
      auto started = PgProxy::startPlain(pg.host(), pg.port());
      ASSERT_TRUE(started.isOk()) << started.error().message;
      proxies[i] = std::move(*started);
      auto made = lumrin::newLumrinEndpoint(
          endpointSettings(proxies[i]->host(), proxies[i]->port(), kScramUser, kScramPassword, db),
          lumrin::makeServices());
      ASSERT_TRUE(made.isOk()) << made.error().message;
      endpoints.push_back(lumrin::endpoint(std::move(*made)));
    }
    dispatcher.emplace(std::move(endpoints), 2, std::chrono::seconds(60),
                       dispatch::DispatchOptions{.names = names, .observer = counters});
    adapter.database = &*dispatcher;
    server.emplace("read_refusal", readHandler(adapter, {budgets, metrics}));
    ASSERT_TRUE(server->started());
  }

  // endpoint_attempts_total of each endpoint and outcome, in the order of
  // `names` and then ok, error, timeout.
  std::array<double, 6> attempts() {
    std::array<double, 6> out{};
    size_t k = 0;
    for (const auto& name : names) {
      for (const char* outcome : {"ok", "error", "timeout"}) out[k++] = family->withLabels({name, outcome}).value();
    }
    return out;
  }
  HttpAnswer read(int64_t endMs) {
    return HttpClient(server->port()).post("/read", read::nameReadBody("refused", 0, endMs));
  }

  PgServer& pg = PgServer::shared();
  std::string db;
  const std::vector<std::string> names{"a:1", "b:2"};
  std::shared_ptr<metrics::CounterFamily> family = std::make_shared<metrics::CounterFamily>(
      "endpoint_attempts_total", "Attempts.", std::vector<std::string>{"endpoint", "outcome"});
  std::shared_ptr<EndpointAttemptCounters> counters = std::make_shared<EndpointAttemptCounters>(family, names);
  std::array<std::unique_ptr<PgProxy>, 2> proxies;
  std::optional<dispatch::Dispatcher> dispatcher;
  RequestBudgets budgets{RequestBudgetSettings{.readLimits = ReadLimits{kSampleLimit, kMaxReadBytes}}};
  metrics::AdapterMetrics metrics;
  LumrinPrometheusAdapter adapter;
  std::optional<HandlerServer> server;  // last: it stops before the rest goes
};

TEST_F(ReadRefusalPg, RefusedReadIsAnsweredWithoutFailover) {
  using A = std::array<double, 6>;
  const auto refused = read(100'000);  // all 50 samples
  EXPECT_EQ(refused.status, 400) << refused.error;
  EXPECT_EQ(refused.body,
            "exceeded sample limit (10): one read may return no more samples; narrow its time range or matchers\n");
  EXPECT_EQ(attempts(), (A{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dispatcher->picks(), 1u);
  EXPECT_EQ(proxies[1]->connectionsAccepted(), 0u) << "the second endpoint was tried";
  const std::string log = server->logText();
  EXPECT_EQ(log.find(kFailoverLine), std::string::npos) << log;
  EXPECT_NE(log.find("level=warn msg=\"Read refused\""), std::string::npos) << log;

  // A read within the limit is an attempt like any other, on the endpoint
  // whose turn it is.
  const auto within = read(5'000);  // 5 samples
  EXPECT_EQ(within.status, 200) << within.body;
  EXPECT_EQ(attempts(), (A{0, 0, 0, 1, 0, 0}));
  EXPECT_GT(proxies[1]->connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace lpa::testing::write
