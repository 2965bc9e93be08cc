// The database server restarted under write load: every request answered
// 200 must be stored in full, and writing must resume once the server is
// back. The time to recover is printed, not asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/write_handler.h"
#include "common/log.h"
#include "dispatch/dispatcher.h"
#include "integration/write_pg_support.h"
#include "lumrin/endpoint.h"
#include "support/endpoint_settings.h"
#include "support/test_server.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

TEST(WriteRestart, AcknowledgedWritesSurviveARestart) {
  setupLogging();
  auto pg = PgServer::startPrivate();
  ASSERT_NE(pg, nullptr);
  const std::string db = pg->createDatabase();
  ASSERT_FALSE(db.empty());

  auto es = endpointSettings(pg->host(), pg->port(), kScramUser, kScramPassword, db);
  es.writePoolSize = 4;
  es.connectTimeout = 2;
  auto made = lumrin::newLumrinEndpoint(es, lumrin::makeServices());
  ASSERT_TRUE(made.isOk()) << made.error().message;
  dispatch::Dispatcher dispatcher({lumrin::endpoint(*made)}, 1);
  LumrinPrometheusAdapter adapter{&dispatcher};
  RequestBudgets budgets;
  metrics::AdapterMetrics metrics;
  std::optional<test::TestServer> server(std::in_place, writeHandler(adapter, {budgets, metrics}));
  ASSERT_NE(server->port(), 0);

  constexpr int kClients = 6, kSamples = 50;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> nextId{0};
  std::mutex mu;
  // request id -> when it was sent and when its 200 came
  std::map<int64_t, std::pair<Clock::time_point, Clock::time_point>> acked;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      HttpClient http(server->port());
      while (!stop.load()) {
        const int64_t id = nextId.fetch_add(1);
        protocol::WriteRequest wr;
        wr.timeseries.resize(1);
        wr.timeseries[0].labels = {{"__name__", "restart"}, {"req", std::to_string(id)}};
        for (int k = 0; k < kSamples; ++k) wr.timeseries[0].samples.push_back({double(k), 1000 * int64_t(k)});
        const auto sent = Clock::now();
        auto a = http.post("/write", snappyWriteBody(wr));
        if (a.status == 200) {
          std::lock_guard lk(mu);
          acked[id] = {sent, Clock::now()};
        } else {
          failed.fetch_add(1);
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }

  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(pg->restart().isOk());
  const auto back = Clock::now();
  // Serve on until writes have gone through again for a while.
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    int after = 0;
    for (auto& [id, t] : acked) after += t.first >= back;
    if (after >= 20) break;
  }
  stop.store(true);
  for (auto& t : clients) t.join();
  server.reset();

  // Every acknowledged request is stored with all of its samples.
  auto rows = pg->query("SELECT labels->>'req', count(*) FROM " + db + ".metrics GROUP BY 1", db);
  ASSERT_TRUE(rows.isOk()) << rows.error().message;
  std::map<int64_t, int64_t> stored;
  for (const auto& r : *rows) stored[std::stoll(*r[0])] = std::stoll(*r[1]);
  Clock::time_point firstAfter = Clock::time_point::max();
  size_t before = 0;
  for (const auto& [id, t] : acked) {
    ASSERT_EQ(stored[id], kSamples) << "request " << id;
    if (t.first >= back) {
      firstAfter = std::min(firstAfter, t.second);
    } else {
      ++before;
    }
  }
  // A failed request may still have been stored (its answer was lost), but
  // never in part.
  for (const auto& [id, n] : stored) EXPECT_EQ(n, kSamples) << "request " << id;
  EXPECT_GT(before, 0u);
  ASSERT_NE(firstAfter, Clock::time_point::max()) << "no write succeeded after the restart";
  std::cout << "[ figure ] acknowledged " << acked.size() << " requests, " << failed.load()
            << " failed; the first write sent after the server was back was answered 200 "
            << std::chrono::duration_cast<std::chrono::milliseconds>(firstAfter - back).count() << " ms after it"
            << std::endl;
}

}  // namespace
}  // namespace lpa::testing::write
