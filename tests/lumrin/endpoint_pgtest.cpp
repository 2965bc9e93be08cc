// Endpoints against a real server: pools created lazily by the first
// request, exactly once, with their sizes; what the operation does with
// a write and a read; and endpoints whose settings cannot be resolved.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "integration/pg/test_db.h"
#include "lumrin/endpoint.h"
#include "support/endpoint_settings.h"

namespace lpa::lumrin {
namespace {

using namespace std::chrono_literals;
using lpa::testing::PgServer;

enum class Kind { write, read };

// An empty write, or a read of "SELECT 1", on `op`.
Status call(const Database& op, const Context& ctx, Kind kind) {
  // Both kinds are reduced to their status so that the tests can treat them alike. The read
  // reaches the server and still returns an error, because its single column is not a stored row,
  // and the tests below expect that failure.
  if (kind == Kind::write) return op.write(ctx, LumrinWriteRequest{}).status();
  return op.read(ctx, LumrinReadRequest{"SELECT 1"}).status();
}

TEST(EndpointPg, PoolsAreCreatedByTheFirstRequestOnly) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto made = newLumrinEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db),
                                makeServices());
  ASSERT_TRUE(made.isOk()) << made.error().message;
  // Construction only resolves the settings; both pool pointers stay empty until a request needs
  // them.
  EXPECT_FALSE(made.value()->readPool);
  EXPECT_FALSE(made.value()->writePool);
  EXPECT_EQ(made.value()->readTimeout, 5s);

  auto op = endpoint(made.value());
  // One write is enough to create both pools, although it takes a connection from the write pool
  // only.
  auto r = call(*op, Context::background().withTimeout(20s), Kind::write);
  ASSERT_TRUE(r.isOk()) << r.error().message;
  ASSERT_TRUE(made.value()->readPool);
  ASSERT_TRUE(made.value()->writePool);
  // The addresses are kept to show later that the same two pool objects are still in place, not
  // replacements of equal size.
  Pool* readPool = made.value()->readPool.get();
  Pool* writePool = made.value()->writePool.get();
  EXPECT_EQ(readPool->stats().total, 0) << "the write used only the write pool";
  EXPECT_EQ(writePool->stats().connectsMade, 1);

  for (int i = 0; i < 100; ++i) {
    // Odd rounds write and must succeed, even rounds read and must fail on the column check. The
    // 50 further writes run one after another, so the single write connection is enough for them.
    auto again = call(*op, Context::background().withTimeout(20s), i % 2 ? Kind::write : Kind::read);
    ASSERT_EQ(again.isOk(), i % 2 == 1) << (again.isOk() ? "" : again.error().message);
  }
  EXPECT_EQ(made.value()->readPool.get(), readPool);
  EXPECT_EQ(made.value()->writePool.get(), writePool);
  EXPECT_EQ(writePool->stats().connectsMade, 1) << "the connection is reused";
}

TEST(EndpointPg, ConcurrentFirstRequestsCreateOnePoolPair) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto made = newLumrinEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db),
                                makeServices());
  ASSERT_TRUE(made.isOk()) << made.error().message;
  auto op = endpoint(made.value());
  constexpr int kThreads = 12;
  std::vector<Pool*> seenRead(kThreads), seenWrite(kThreads);
  // Counts the threads that have started; it serves as a starting gate for the first requests.
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread reports in and spins until all 12 are there, so that the first requests
      // overlap as far as possible instead of finding the pools already made.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto r = call(*op, Context::background().withTimeout(20s), Kind::write);
      if (!r) ++failures;
      // Other threads may still be inside their first request, so the pool pointers are read under
      // the endpoint's mutex. The result vectors need no lock: they have their full size already
      // and each thread writes only its own slot.
      std::lock_guard lk(made.value()->mu);
      seenRead[t] = made.value()->readPool.get();
      seenWrite[t] = made.value()->writePool.get();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seenRead[t], made.value()->readPool.get());
    EXPECT_EQ(seenWrite[t], made.value()->writePool.get());
  }
  // Overlapping writes may open several connections, so the count is not fixed; the pool's maximum
  // is its bound.
  EXPECT_LE(made.value()->writePool->stats().connectsMade, made.value()->writePool->maxConns());
}

TEST(EndpointPg, PoolSizes) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  // The standard allows hardware_concurrency to return 0 when the number is unknown, and the
  // default is then 4. On a machine with 16 threads it is 16.
  const int32_t resolvedDefault = std::max<int32_t>(4, static_cast<int32_t>(std::thread::hardware_concurrency()));
  struct Case {
    int64_t maxConns, readSize, writeSize;
    int32_t wantRead, wantWrite;
  };
  // A pool size of 0 falls back to maxConns, and if that is 0 too, to the default. With 10, 2 and
  // 0 the read pool gets its own 2 and the write pool gets 10.
  const Case cases[] = {
      {10, 2, 0, 2, 10},
      {0, 0, 0, resolvedDefault, resolvedDefault},
      {0, 3, 5, 3, 5},
      {7, 0, 0, 7, 7},
      // Narrowed to 32 bits: 2^32 + 2 becomes 2.
      {0, (int64_t{1} << 32) + 2, 0, 2, resolvedDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxConns) + "/" + std::to_string(c.readSize) + "/" + std::to_string(c.writeSize));
    auto s = testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db);
    s.maxConnections = c.maxConns;
    s.readPoolSize = c.readSize;
    s.writePoolSize = c.writeSize;
    auto made = newLumrinEndpoint(s, makeServices());
    ASSERT_TRUE(made.isOk()) << made.error().message;
    // The pools are created directly, so their limits can be compared without sending a request.
    ASSERT_TRUE(createPools(*made.value(), Context::background()));
    EXPECT_EQ(made.value()->readPool->maxConns(), c.wantRead);
    EXPECT_EQ(made.value()->writePool->maxConns(), c.wantWrite);
  }

  // Read pool of 2 under load: never more than 2 connections.
  auto s = testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db);
  s.maxConnections = 10;
  s.readPoolSize = 2;
  auto made = newLumrinEndpoint(s, makeServices());
  ASSERT_TRUE(made.isOk());
  ASSERT_TRUE(createPools(*made.value(), Context::background()));
  // The leases have to stay alive in this vector. As long as both are held the pool is at its
  // limit, and the third acquire can only wait out its 100 ms.
  std::vector<Result<Lease>> held;
  for (int i = 0; i < 2; ++i) held.push_back(made.value()->readPool->acquire(Context::background().withTimeout(10s)));
  for (auto& h : held) ASSERT_TRUE(h.isOk()) << h.error().message;
  EXPECT_FALSE(made.value()->readPool->acquire(Context::background().withTimeout(100ms)).isOk());
  EXPECT_EQ(made.value()->readPool->stats().total, 2);
}

TEST(EndpointPg, NegativePoolSizeFailsEveryRequestAndIsRetried) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto s = testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db);
  // Construction accepts this value, since a pool size is checked only when the pool is created. A
  // negative maxConnections, in contrast, already fails construction.
  s.writePoolSize = -1;
  auto made = newLumrinEndpoint(s, makeServices());
  ASSERT_TRUE(made.isOk()) << made.error().message;
  auto op = endpoint(made.value());
  // The failure is not remembered as a final state: each request tries to create the missing write
  // pool again and gets the same error. Reads fail too, although their own pool exists by then.
  for (auto kind : {Kind::read, Kind::write, Kind::read}) {
    auto r = call(*op, Context::background().withTimeout(10s), kind);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().message, "error opening connection to Lumrin: MaxSize must be >= 1");
    EXPECT_TRUE(made.value()->readPool) << "the read pool was created first";
    EXPECT_FALSE(made.value()->writePool);
  }
}

TEST(EndpointPg, RequestKinds) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto made = newLumrinEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db),
                                makeServices());
  ASSERT_TRUE(made.isOk());
  auto op = endpoint(made.value());
  auto read = call(*op, Context::background().withTimeout(10s), Kind::read);
  ASSERT_FALSE(read.isOk());
  // The read reached the database: its one column is not a stored row.
  EXPECT_EQ(read.error().message,
            "error scanning read request rows: the result has 1 columns, not the 5 of labels, labels_hash, "
            "timestamp, value, valueRaw");

  // A write against a schema without the table fails with the set-up's
  // error inside the write's own message.
  std::string bare = pg.createDatabase(false);
  // The second database was created without its table. The settings still resolve and the endpoint
  // is built, so the error appears only when the write prepares its statement on a new connection.
  auto ep2 = newLumrinEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, bare),
                               makeServices());
  ASSERT_TRUE(ep2.isOk());
  auto w = call(*endpoint(ep2.value()), Context::background().withTimeout(10s), Kind::write);
  ASSERT_FALSE(w.isOk());
  EXPECT_NE(w.error().message.find("error preparing write statement: ERROR: relation \"metrics\" does not exist "
                                   "(SQLSTATE 42P01)"),
            std::string::npos)
      << w.error().message;
}

TEST(EndpointPg, UnresolvableSettingsFailConstruction) {
  EndpointSettings s;
  s.host = "localhost";
  s.port = 5432;
  s.user = "lumrin";
  // The message must show the mask in place of the password, blanks included.
  s.password = "secret with blanks";
  s.connectTimeout = 10;
  s.maxConnections = -3;
  auto made = newLumrinEndpoint(s, makeServices());
  ASSERT_FALSE(made.isOk());
  EXPECT_EQ(made.error().message,
            "cannot parse `host=localhost port=5432 user=lumrin password=xxxxx connect_timeout=10 pool_max_conns=-3`: "
            "pool_max_conns too small: -3");

  // The count goes back to 0, meaning not set, so that its error cannot hide the one for the
  // timeout.
  s.maxConnections = 0;
  s.connectTimeout = -1;
  auto neg = newLumrinEndpoint(s, makeServices());
  ASSERT_FALSE(neg.isOk());
  // The backquote closes the quoted settings, so this finds the reason that follows them and
  // leaves the settings themselves unchecked.
  EXPECT_NE(neg.error().message.find("`: negative timeout"), std::string::npos) << neg.error().message;
}

}  // namespace
}  // namespace lpa::lumrin
