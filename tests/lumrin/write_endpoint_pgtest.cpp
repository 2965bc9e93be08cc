// Writes through a real endpoint (its pools, the per-connection set-up) to
// the test database, with a fault proxy in between to watch and break the
// conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "integration/pg/own_database.h"
#include "integration/pg/proxy.h"
#include "integration/write_pg_support.h"
#include "lumrin/endpoint.h"
#include "support/endpoint_settings.h"
#include "support/write_rows.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

struct WriteEndpoint : OwnDatabaseBehindProxy<> {
  lumrin::EndpointSettings settings(int64_t writePool = 0, int64_t writeTimeout = 5) {
    auto es = endpointSettings(proxy->host(), proxy->port(), kScramUser, kScramPassword, db);
    es.writePoolSize = writePool;
    es.writeTimeout = writeTimeout;
    return es;
  }
  std::shared_ptr<const Database> open(const lumrin::EndpointSettings& es) {
    auto made = lumrin::newLumrinEndpoint(es, lumrin::makeServices());
    EXPECT_TRUE(made.isOk()) << made.error().message;
    if (!made) return {};
    endpoint = *made;
    return lumrin::endpoint(std::move(*made));
  }
  // The proxy counts forwarded bytes just after passing them on: wait until
  // the counters have caught up with what the client has seen.
  void settle() const {
    uint64_t last = ~uint64_t{0};
    for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
      const uint64_t now = proxy->bytesToClient() + proxy->bytesToServer();
      stable = now == last ? stable + 1 : 0;
      last = now;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Connections the write pool made so far.
  int64_t made() const { return endpoint->writePool ? endpoint->writePool->stats().connectsMade : 0; }
  static Status run(const std::shared_ptr<const Database>& op, const LumrinWriteRequest& req) {
    return op->write(Context::background(), req).status();
  }

  std::shared_ptr<lumrin::LumrinEndpoint> endpoint;
};

TEST_F(WriteEndpoint, EmptyRequestExchangesExactlyOneSync) {
  auto op = open(settings());
  ASSERT_TRUE(op);
  ASSERT_TRUE(run(op, {}).isOk());  // opens and sets up the connection
  settle();
  const auto toServer = proxy->bytesToServer(), toClient = proxy->bytesToClient();
  ASSERT_TRUE(run(op, {}).isOk());
  settle();
  EXPECT_EQ(proxy->bytesToServer() - toServer, 5u);  // Sync
  EXPECT_EQ(proxy->bytesToClient() - toClient, 6u);  // ReadyForQuery
  EXPECT_EQ(proxy->executes(), 0u);
  EXPECT_EQ(made(), 1);
}

TEST_F(WriteEndpoint, RejectedRowKeepsTheConnectionInThePool) {
  ASSERT_TRUE(pg.installRejectTrigger(db).isOk());
  auto op = open(settings(1));
  ASSERT_TRUE(op);
  auto ok = series({{"__name__", "ok"}});
  auto bad = series({{"__name__", "bad"}, {"reject", "22023"}});
  const LumrinWriteRequest req =
      testing::writeRequestOf({row(ok, 1, 1), row(ok, 2, 2), row(bad, 3, 3), row(ok, 4, 4), row(ok, 5, 5)});
  auto st = run(op, req);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message, "error closing write batch: ERROR: rejected by test trigger (SQLSTATE 22023)");
  EXPECT_EQ(proxy->executes(), 5u);  // the whole batch went out in one go

  const LumrinWriteRequest next = testing::writeRequestOf({row(ok, 6, 6)});
  ASSERT_TRUE(run(op, next).isOk());
  EXPECT_EQ(countRows(pg, db), 1);
  EXPECT_EQ(countRows(pg, db, "\"value\" BETWEEN 4 AND 5"), 0);
  EXPECT_EQ(made(), 1);  // the same connection served both
  EXPECT_EQ(endpoint->writePool->stats().destroyed, 0);
}

TEST_F(WriteEndpoint, StalledServerFailsAfterTheWriteTimeout) {
  auto op = open(settings(1, 1));
  ASSERT_TRUE(op);
  const LumrinWriteRequest req = testing::writeRequestOf({row(series({{"a", "b"}}), 1, 1)});
  ASSERT_TRUE(run(op, req).isOk());
  ASSERT_EQ(made(), 1);

  proxy->stallAfter(0, StallMode::Both);
  const auto start = Clock::now();
  auto st = run(op, req);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message, "error closing write batch: timeout: context deadline exceeded");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);  // only a hang would take that long
  proxy->clearStall();

  // The stalled connection stayed counted until the server had finished
  // with it (the pool holds one): the next write waits for it and uses it.
  ASSERT_TRUE(run(op, req).isOk());
  EXPECT_EQ(made(), 1);
  EXPECT_EQ(endpoint->writePool->stats().destroyed, 0);
  // The held-back batch may still reach the server once the stall ends: a
  // failed write can have been stored, never the other way round.
  EXPECT_GE(countRows(pg, db), 2);
}

// A batch far larger than the socket buffers against a server that takes
// nothing: the write still ends at its time-out, and giving up the
// connection does not wait on the peer either.
TEST_F(WriteEndpoint, StalledLargeBatchEndsAtTheTimeout) {
  auto op = open(settings(1, 1));
  ASSERT_TRUE(op);
  ASSERT_TRUE(run(op, {}).isOk());
  proxy->stallAfter(0, StallMode::Both);
  auto s = series({{"__name__", "big"}, {"pad", std::string(200, 'x')}});
  std::vector<LumrinRow> reqRows;
  for (int k = 0; k < 50000; ++k) reqRows.push_back(row(s, k, k));
  const LumrinWriteRequest req = testing::writeRequestOf(reqRows);
  const auto start = Clock::now();
  auto st = run(op, std::move(req));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message, "error closing write batch: timeout: context deadline exceeded");
  EXPECT_LT(took, 10s);
  proxy->clearStall();
}

TEST_F(WriteEndpoint, DroppedConnectionIsDiscarded) {
  auto op = open(settings(1));
  ASSERT_TRUE(op);
  const LumrinWriteRequest req = testing::writeRequestOf({row(series({{"a", "b"}}), 1, 1)});
  ASSERT_TRUE(run(op, req).isOk());
  proxy->dropConnections();
  // The pool may notice the dead connection before handing it out; if it
  // does not, the write fails on it and the connection goes.
  auto st = run(op, req);
  if (!st.isOk()) {
    EXPECT_EQ(st.error().message.rfind("error closing write batch: ", 0), 0u) << st.error().message;
    ASSERT_TRUE(run(op, req).isOk());
  }
  EXPECT_EQ(made(), 2);
}

TEST_F(WriteEndpoint, FiftyConcurrentWritersShareAPoolOfFour) {
  auto op = open(settings(4));
  ASSERT_TRUE(op);
  constexpr int kWriters = 50, kRows = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      auto s = series({{"__name__", "load"}, {"writer", std::to_string(w)}});
      std::vector<LumrinRow> reqRows;
      for (int k = 0; k < kRows; ++k) reqRows.push_back(row(s, k, k));
      const LumrinWriteRequest req = testing::writeRequestOf(reqRows);
      auto st = run(op, std::move(req));
      if (!st.isOk()) {
        ADD_FAILURE() << st.error().message;
        failures.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(countRows(pg, db), kWriters * kRows);
  EXPECT_LE(made(), 4);
  EXPECT_LE(endpoint->writePool->stats().total, 4);
}

}  // namespace
}  // namespace lpa::testing::write
