// The connection pool against a real server: limits and waiting, failing
// set-ups, the probe of idle connections, connects that outlive their
// waiter, what is destroyed on give-back, and recovery after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "lumrin/db_pool.h"
#include "lumrin/endpoint.h"
#include "lumrin/pg_io.h"
#include "lumrin/pool.h"
#include "lumrin/read.h"
#include "lumrin/reclaimer.h"
#include "lumrin/setup.h"
#include "support/endpoint_settings.h"
#include "support/eventually.h"

namespace lpa::lumrin {
namespace {

using namespace std::chrono_literals;
using lpa::testing::PgServer;

// The pool settings of an endpoint, plain, so that a proxy sees the statements.
ConnSettings poolSettings(const std::string& host, int port, const std::string& schema) {
  // A whole endpoint is built just to take its resolved pool settings, so these tests get the same
  // resolution as an endpoint does. The settings are copied out, because the endpoint goes away
  // when the function returns.
  const EndpointSettings s =
      testing::endpointSettings(host, port, testing::kScramUser, testing::kScramPassword, schema);
  auto made = newLumrinEndpoint(s, makeServices());
  // An ASSERT macro returns without a value and cannot be used in a function that returns one, so
  // the helpers here use EXPECT.
  EXPECT_TRUE(made.isOk()) << made.error().message;
  ConnSettings c = made.value()->poolConf;
  // Only the first attempt is kept and its TLS is removed. A failure then comes from a single
  // connect, and no fallback attempt adds to the number of connections that a proxy counts.
  c.attempts.resize(1);
  c.attempts[0].tls.reset();
  return c;
}

// Connections idle for longer than this are probed before they are handed
// out; short, so that the tests that wait for a probe wait little.
constexpr auto kProbeAfter = 200ms;
// Must stay above kProbeAfter; the 100 ms between them make sure that a connection has passed the
// limit once the sleep is over.
constexpr auto kIdleForProbe = 300ms;

// The settings are taken by value, so the limits set here do not reach the caller's copy. Without
// a third argument the probe interval stays at the default of PoolLimits.
std::unique_ptr<Pool> makePool(ConnSettings s, int32_t max,
                               Clock::duration pingAfterIdle = PoolLimits{}.pingAfterIdle) {
  s.pool.maxConns = max;
  s.pool.pingAfterIdle = pingAfterIdle;
  auto p = createDbPool(s);
  EXPECT_TRUE(p.isOk()) << p.error().message;
  return std::move(p.value());
}

// A pool set-up within `limits` whose connections come from `settings`.
Pool::Setup setupFor(const PoolLimits& limits, const ConnSettings& settings) {
  Pool::Setup setup;
  setup.limits = limits;
  // The lambda keeps its own copy of the settings. A connect can run on after the acquire that
  // started it has returned, so a reference to the caller's object could dangle.
  setup.connector = [settings](const Context& ctx) { return makeConnection(settings, ctx); };
  setup.healthCheck = pingConnection;
  setup.connects = settings.services.connects;
  setup.reclaimer = settings.services.reclaimer;
  return setup;
}

Status run(Lease& l, const std::string& sql) {
  auto res = simpleQuery(l->pg(), sql, Context::background().withTimeout(10s));
  // There are two kinds of failure: the exchange itself can break down or time out, or it can
  // succeed and carry a statement's error among its results. Looking at the first alone would miss
  // a refused statement.
  if (!res) return res.error();
  return firstError(res.value());
}

using lpa::testing::eventually;

TEST(PoolPg, GrowsToItsMaximumThenRequestsWait) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto pool = makePool(poolSettings(pg.host(), pg.port(), db), 2);
  EXPECT_EQ(pool->stats().total, 0) << "a new pool opens no connection";

  auto a = pool->acquire(Context::background().withTimeout(10s));
  auto b = pool->acquire(Context::background().withTimeout(10s));
  ASSERT_TRUE(a.isOk()) << a.error().message;
  ASSERT_TRUE(b.isOk()) << b.error().message;
  EXPECT_NE(a.value()->pg(), b.value()->pg());
  EXPECT_EQ(pool->stats().total, 2);

  // Both connections are out and the maximum is 2, so this request can neither reuse nor open one
  // and waits until its deadline.
  auto timedOut = pool->acquire(Context::background().withTimeout(200ms));
  ASSERT_FALSE(timedOut.isOk());
  EXPECT_EQ(timedOut.error().message, kDeadlineExceeded);

  // A waiter is served by the next give-back; a cancelled one gives up.
  auto cancel = Context::background().withCancel();
  // Cancels about 50 ms later, when the acquire below should already be waiting. That context has
  // no deadline, so the cancel is what ends the wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto cancelled = pool->acquire(cancel);
  canceller.join();
  ASSERT_FALSE(cancelled.isOk());
  EXPECT_EQ(cancelled.error().message, kContextCanceled);

  // The address is noted while the lease still exists, to be compared with the next lease's
  // connection.
  PGconn* first = a.value()->pg();
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    // Assigning an error destroys the lease held in the result, and that gives the connection
    // back. Only this thread touches the result until it is joined.
    a = Error("given back");
  });
  auto c = pool->acquire(Context::background().withTimeout(10s));
  giver.join();
  ASSERT_TRUE(c.isOk()) << c.error().message;
  EXPECT_EQ(c.value()->pg(), first) << "the connection given back is reused";
  // Still the first two connects: neither the requests that gave up nor the one that waited caused
  // another.
  EXPECT_EQ(pool->stats().connectsMade, 2);
}

TEST(PoolPg, ManyThreadsNeverExceedTheMaximum) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto pool = makePool(poolSettings(pg.host(), pg.port(), db), 3);
  std::atomic<int> failures{0}, maxSeen{0};
  std::vector<std::thread> ts;
  // Eight threads with 20 rounds each make 160 requests that share at most 3 connections.
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto l = pool->acquire(Context::background().withTimeout(20s));
        if (!l) {
          ++failures;
          continue;
        }
        // Sampled while this thread holds a lease, so that the count is taken under load.
        int total = pool->stats().total;
        int prev = maxSeen.load();
        // Raises the stored maximum without a lock. A failed exchange loads the current value into
        // prev: if total is 3 and another thread has just stored 3 over a 2, prev becomes 3 and
        // the loop ends.
        while (total > prev && !maxSeen.compare_exchange_weak(prev, total)) {
        }
        if (!run(l.value(), "SELECT 1")) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxSeen.load(), 3);
  // Healthy connections are reused rather than replaced, so the total number of connects stays
  // within the limit too, not just the number open at one time.
  EXPECT_LE(pool->stats().connectsMade, 3);
}

TEST(PoolPg, FailingSetUpIsNotKept) {
  PgServer& pg = PgServer::shared();
  // Without the table a new connection logs in, but its write statement cannot be prepared, so the
  // set-up fails after the connect has succeeded.
  std::string db = pg.createDatabase(/*withTable=*/false);
  ASSERT_FALSE(db.empty());
  auto pool = makePool(poolSettings(pg.host(), pg.port(), db), 2);
  auto l = pool->acquire(Context::background().withTimeout(10s));
  ASSERT_FALSE(l.isOk());
  EXPECT_EQ(l.error().message,
            "error preparing write statement: ERROR: relation \"metrics\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(l.error().sqlstate, "42P01");
  auto st = pool->stats();
  // The failed connection must free its place, or repeated failures would fill the pool with
  // connections that nobody can use.
  EXPECT_EQ(st.total, 0);
  EXPECT_EQ(st.connectFailures, 1);

  // The table is added while the same pool lives on, so the next request shows that a failed
  // set-up leaves no lasting mark. The grant lets the pool's user write whichever role owns the
  // table.
  ASSERT_TRUE(pg.exec("CREATE TABLE " + db +
                          ".metrics (labels json, labels_hash text, \"timestamp\" timestamptz, "
                          "value double precision, \"valueRaw\" bigint); GRANT ALL ON " +
                          db + ".metrics TO PUBLIC",
                      db));
  auto again = pool->acquire(Context::background().withTimeout(10s));
  ASSERT_TRUE(again.isOk()) << again.error().message;
  // Only the successful connect is counted here; the failed one went into connectFailures.
  EXPECT_EQ(pool->stats().connectsMade, 1);
}

TEST(PoolPg, IdleConnectionIsProbedBeforeUse) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  // The pool connects through the proxy, which counts the probes on the wire independently of the
  // pool's own figures.
  auto proxy = testing::PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(proxy.isOk()) << proxy.error().text();
  auto pool = makePool(poolSettings(pg.host(), proxy.value()->port(), db), 2, kProbeAfter);
  { ASSERT_TRUE(pool->acquire(Context::background().withTimeout(10s)).isOk()); }
  { ASSERT_TRUE(pool->acquire(Context::background().withTimeout(10s)).isOk()); }
  EXPECT_EQ(proxy.value()->pings(), 0u) << "a connection just given back is not probed";

  std::this_thread::sleep_for(kIdleForProbe);
  {
    auto l = pool->acquire(Context::background().withTimeout(10s));
    ASSERT_TRUE(l.isOk()) << l.error().message;
    // The proxy and the pool must agree on exactly one probe, sent during the acquire and before
    // the lease was handed out.
    EXPECT_EQ(proxy.value()->pings(), 1u);
    EXPECT_EQ(pool->stats().pingsSent, 1);
  }

  // A probe that fails destroys the connection and the pool makes a new one.
  std::this_thread::sleep_for(kIdleForProbe);
  // Cuts the idle connection from outside. The pool does not learn of it until the probe fails,
  // and the caller must get a working connection instead of that failure.
  proxy.value()->dropConnections();
  auto l = pool->acquire(Context::background().withTimeout(10s));
  ASSERT_TRUE(l.isOk()) << l.error().message;
  ASSERT_TRUE(run(l.value(), "SELECT 1"));
  // Two connects were made, the first connection and its replacement, but the dead one is no
  // longer counted in the total.
  EXPECT_EQ(pool->stats().connectsMade, 2);
  EXPECT_EQ(pool->stats().total, 1);
}

TEST(PoolPg, ConnectOutlivesTheWaiterThatGaveUp) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto proxy = testing::PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(proxy.isOk()) << proxy.error().text();
  auto pool = makePool(poolSettings(pg.host(), proxy.value()->port(), db), 1);
  // Traffic through the proxy is held up from the start, so the connect can neither finish nor
  // fail before the 300 ms are over.
  proxy.value()->stallAfter(0);
  auto l = pool->acquire(Context::background().withTimeout(300ms));
  ASSERT_FALSE(l.isOk());
  EXPECT_EQ(l.error().message, kDeadlineExceeded);
  // The waiter is gone but its connect goes on, and it still takes up the pool's only place.
  EXPECT_EQ(pool->stats().connecting, 1);

  proxy.value()->clearStall();
  // The connect finishes in the background after the stall is lifted, so the state has to be
  // polled.
  EXPECT_TRUE(eventually([&] { return pool->stats().idle == 1; })) << "the finished connection joins as idle";
  auto again = pool->acquire(Context::background().withTimeout(10s));
  ASSERT_TRUE(again.isOk()) << again.error().message;
  EXPECT_EQ(pool->stats().connectsMade, 1);
  // The proxy saw a single connection in all, so the second request used the one that the first
  // had started.
  EXPECT_EQ(proxy.value()->connectionsAccepted(), 1u);
}

TEST(PoolPg, GiveBackDestroysWhatCannotBeReused) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto pool = makePool(poolSettings(pg.host(), pg.port(), db), 2);
  struct Case {
    const char* name;
    // Puts a leased connection into a state in which it must not be handed out again.
    std::function<void(Lease&)> spoil;
  };
  // BEGIN leaves a transaction open that the next user would inherit. PQsendQuery returns before
  // the result arrives, so that connection goes back with a statement still running.
  const Case cases[] = {
      {"marked broken", [](Lease& l) { l.discard(); }},
      {"inside a transaction", [](Lease& l) { ASSERT_TRUE(run(l, "BEGIN")); }},
      {"busy", [](Lease& l) { ASSERT_EQ(PQsendQuery(l->pg(), "SELECT pg_sleep(10)"), 1); }},
      {"closed",
       [](Lease& l) {
         // The session is ended from another connection. The query after it lets the client
         // library notice the closed socket, and since it is bound to fail, its status is dropped.
         int pid = PQbackendPID(l->pg());
         ASSERT_TRUE(PgServer::shared().exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
         (void)run(l, "SELECT 1");
       }},
  };
  int64_t destroyed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lease lives only in this block, so the give-back is over before the counts below are
      // read.
      auto l = pool->acquire(Context::background().withTimeout(10s));
      ASSERT_TRUE(l.isOk()) << l.error().message;
      c.spoil(l.value());
    }
    // The count rises by one with each case, from 1 to 4, and no connection stays behind for the
    // next case.
    EXPECT_EQ(pool->stats().destroyed, ++destroyed);
    EXPECT_EQ(pool->stats().total, 0);
  }
  // A healthy connection goes back as idle.
  { ASSERT_TRUE(pool->acquire(Context::background().withTimeout(10s)).isOk()); }
  EXPECT_EQ(pool->stats().idle, 1);
}

// A select given up at its deadline leaves its connection to the
// reclaimer: it stays counted (the pool of one makes no other), and comes
// back idle once the server is done with it, or is closed when its cancel
// never ended or the server has not finished within the bound.
TEST(PoolPg, ConnectionGivenUpInASelectStaysCountedUntilTheServerIsDone) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  struct Case {
    const char* name;
    // When set, the proxy keeps the cancel requests to itself and the statement runs on at the
    // server.
    bool swallowCancels;
    const char* select;
    Clock::duration bound;
    bool reused;  // idle again (else closed)
  };
  // In the second case the select ends well within the bound, yet the connection is closed: a
  // cancel with an unknown outcome might still strike a later statement of the same session.
  const Case cases[] = {
      {"the cancel reaches the server", false, "SELECT pg_sleep(30)", kReclaimLimit, true},
      {"the cancel goes astray, the select ends by itself", true, "SELECT pg_sleep(1.5)", kReclaimLimit, false},
      {"the server does not finish within the bound", true, "SELECT pg_sleep(30)", 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = testing::PgProxy::start(pg.host(), pg.port());
    ASSERT_TRUE(proxy.isOk()) << proxy.error().text();
    proxy.value()->setSwallowCancels(c.swallowCancels);
    ConnSettings settings = poolSettings(pg.host(), proxy.value()->port(), db);
    PoolLimits limits;
    limits.maxConns = 1;
    Pool::Setup setup = setupFor(limits, settings);
    // The shared reclaimer is replaced by one with this case's bound, so that the last case takes
    // about a second.
    setup.reclaimer =
        std::make_shared<Reclaimer>(ReclaimerSettings{.cancels = settings.services.cancels, .limit = c.bound});
    auto created = Pool::create(std::move(setup));
    ASSERT_TRUE(created.isOk()) << created.error().message;
    Pool& pool = *created.value();
    {
      auto l = pool.acquire(Context::background().withTimeout(10s));
      ASSERT_TRUE(l.isOk()) << l.error().message;
      auto r = runSelect(*l.value(), Context::background().withTimeout(200ms), c.select, nullptr);
      ASSERT_FALSE(r.isOk());
      EXPECT_NE(r.error().message.find(kDeadlineExceeded), std::string::npos) << r.error().message;
      // The mark is on the connection before the lease ends, and it is what sends the give-back to
      // the reclaimer instead of the idle list.
      EXPECT_TRUE(l.value()->abandoned());
    }
    // Checked only when the cancel is swallowed. Otherwise the server may stop the select so
    // quickly that the connection is idle again before the counts are read.
    if (c.swallowCancels) {
      const PoolStats held = pool.stats();
      EXPECT_EQ(held.total, 1);
      EXPECT_EQ(held.reclaiming, 1);
      EXPECT_EQ(held.inUse, 0);
      // The select was given up after 200 ms, so this wait ends about 500 ms after its start. That
      // is before the 1.5 s select finishes and before the 1 s bound runs out, so the place is
      // still taken.
      auto waited = pool.acquire(Context::background().withTimeout(300ms));
      ASSERT_FALSE(waited.isOk()) << "the pool's one connection is still counted";
      EXPECT_EQ(waited.error().message, kDeadlineExceeded);
    }
    EXPECT_TRUE(eventually([&] { return pool.stats().reclaiming == 0; }));
    const PoolStats after = pool.stats();
    EXPECT_EQ(after.connectsMade, 1);
    EXPECT_EQ(after.idle, c.reused ? 1 : 0);
    EXPECT_EQ(after.destroyed, c.reused ? 0 : 1);
    // Nothing is in use, connecting or being reclaimed any more, so the total consists of idle
    // connections alone.
    EXPECT_EQ(after.total, after.idle);
    // The proxy counts a cancel request even when it does not pass it on, so one is expected in
    // each case.
    EXPECT_EQ(proxy.value()->cancelRequests(), 1u);
    // Either way the pool serves the next request.
    auto next = pool.acquire(Context::background().withTimeout(10s));
    ASSERT_TRUE(next.isOk()) << next.error().message;
    EXPECT_TRUE(run(next.value(), "SELECT 1"));
  }
}

TEST(PoolPg, HealthCheckRetiresIdleAndOldConnectionsAndKeepsTheMinimum) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  ConnSettings settings = poolSettings(pg.host(), pg.port(), db);
  PoolLimits limits;
  // Three connections can be opened and one must remain. With a check every 100 ms, a spare
  // connection goes soon after its 300 ms of idling.
  limits.maxConns = 3;
  limits.minConns = 1;
  limits.maxIdleTime = 300ms;
  limits.healthCheckPeriod = 100ms;
  auto created = Pool::create(setupFor(limits, settings));
  ASSERT_TRUE(created.isOk()) << created.error().message;
  auto& pool = *created.value();
  // No request has been made yet, so this connection can only come from the pool's own check.
  EXPECT_TRUE(eventually([&] { return pool.stats().idle == 1; })) << "the check opens up to the minimum";

  {
    // Holding all three at once forces three separate connections; they go back together when the
    // vector is destroyed.
    std::vector<Lease> held;
    for (int i = 0; i < 3; ++i) {
      auto l = pool.acquire(Context::background().withTimeout(10s));
      ASSERT_TRUE(l.isOk()) << l.error().message;
      held.push_back(std::move(l.value()));
    }
  }
  EXPECT_EQ(pool.stats().idle, 3);
  EXPECT_TRUE(eventually([&] { return pool.stats().total == 1; })) << "idle ones beyond the minimum are retired";
  EXPECT_EQ(pool.stats().idle, 1);

  // Past its lifetime a connection is destroyed when it is given back.
  limits.minConns = 0;
  // The first pool has its own copy of the limits and is not affected. With the minimum now at 0,
  // no replacement is opened that would change the counts below.
  limits.maxLifetime = 200ms;
  auto shortLived = Pool::create(setupFor(limits, settings));
  ASSERT_TRUE(shortLived.isOk());
  {
    auto l = shortLived.value()->acquire(Context::background().withTimeout(10s));
    ASSERT_TRUE(l.isOk()) << l.error().message;
    // Holding the lease for 300 ms takes the connection past its 200 ms lifetime. It is not taken
    // from its holder; its age counts at the give-back.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(shortLived.value()->stats().total, 0);
  EXPECT_EQ(shortLived.value()->stats().destroyed, 1);

  // A maximum of 0 is refused when the pool is created, with the same message that an endpoint
  // reports for a negative pool size.
  auto bad = Pool::create(setupFor(PoolLimits{.maxConns = 0}, settings));
  ASSERT_FALSE(bad.isOk());
  EXPECT_EQ(bad.error().message, "MaxSize must be >= 1");
}

TEST(PoolPg, RecoversAfterServerRestart) {
  // Needs a server of its own, because stopping the shared one would break the other tests.
  auto server = PgServer::startPrivate();
  ASSERT_TRUE(server);
  std::string db = server->createDatabase();
  ASSERT_FALSE(db.empty());
  auto pool = makePool(poolSettings(server->host(), server->port(), db), 2, kProbeAfter);
  {
    auto l = pool->acquire(Context::background().withTimeout(10s));
    ASSERT_TRUE(l.isOk()) << l.error().message;
  }
  ASSERT_TRUE(server->restart());
  // Idle for longer than the probe interval: the probe finds the old
  // connection dead and a new one is made.
  std::this_thread::sleep_for(kIdleForProbe);
  // The caller sees no trace of the restart: the dead connection is replaced within the same
  // acquire.
  auto l = pool->acquire(Context::background().withTimeout(20s));
  ASSERT_TRUE(l.isOk()) << l.error().message;
  EXPECT_TRUE(run(l.value(), "SELECT 1"));
  EXPECT_EQ(pool->stats().connectsMade, 2);

  // While the server is down, requests fail with the connect error and
  // leave no connection behind.
  l = Error("given back");
  ASSERT_TRUE(server->stop());
  // Without this sleep the connection just given back would still count as fresh and be handed out
  // unprobed, though its server is gone.
  std::this_thread::sleep_for(kIdleForProbe);
  auto down = pool->acquire(Context::background().withTimeout(20s));
  ASSERT_FALSE(down.isOk());
  EXPECT_NE(down.error().message.find("failed to connect to `host=127.0.0.1"), std::string::npos)
      << down.error().message;
  // The old connection was destroyed by its failed probe and the new connect left nothing, so no
  // place stays occupied during the outage.
  EXPECT_EQ(pool->stats().total, 0);
  ASSERT_TRUE(server->start());
  // The same pool works again as soon as the server does; it does not have to be rebuilt.
  auto back = pool->acquire(Context::background().withTimeout(20s));
  ASSERT_TRUE(back.isOk()) << back.error().message;
}

TEST(SetupPg, SearchPathStaysOneLiteral) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto pool = makePool(poolSettings(pg.host(), pg.port(), db), 1);
  auto l = pool->acquire(Context::background().withTimeout(10s));
  ASSERT_TRUE(l.isOk()) << l.error().message;
  // Quotes and backslashes (escapes in literals on this server) cannot end
  // the literal and smuggle in a statement.
  const std::string schemas[] = {
      "x'; CREATE TABLE injected_a (i int); --",
      "x\\'; CREATE TABLE injected_b (i int); --",
      "back\\slash",
  };
  for (const auto& schema : schemas) {
    SCOPED_TRACE(schema);
    // Runs the set-up again on a connection that already works, with a different schema each time.
    // The failed prepare leaves the session usable for the query that follows.
    auto types = setupConnection(l.value()->pg(), schema, Context::background().withTimeout(10s));
    // The schema does not exist, so the insert cannot be prepared; the
    // search path itself must have been set.
    ASSERT_FALSE(types.isOk());
    EXPECT_EQ(types.error().message.rfind("error preparing write statement: ", 0), 0u) << types.error().message;
    auto res =
        simpleQuery(l.value()->pg(), "SELECT current_setting('search_path')", Context::background().withTimeout(10s));
    ASSERT_TRUE(res.isOk());
    // The value is read back from the session, so it shows what the server understood and not just
    // what was sent.
    std::string path = PQgetvalue(res.value().back().get(), 0, 0);
    // The schema must come back as one quoted identifier with its characters unchanged, so a
    // single backslash stays a single backslash.
    EXPECT_EQ(path, "\"" + schema + "\"");
  }
  // The catalog covers all schemas of the database, so a table would be found wherever it had been
  // created.
  auto tables = pg.query("SELECT count(*) FROM pg_class WHERE relname LIKE 'injected_%'", db);
  ASSERT_TRUE(tables.isOk());
  EXPECT_EQ((*tables)[0][0].value_or(""), "0");
}

}  // namespace
}  // namespace lpa::lumrin
