// Pool behaviour that needs no server: connections from a stand-in
// connector (they hold no database connection), the lifetime jitter, and a
// pool asked for under a context that has already ended.
#include "lumrin/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lumrin/endpoint.h"

namespace lpa::lumrin {
namespace {

using namespace std::chrono_literals;

Pool::Connector standIn() {
  return [](const Context&) -> Result<std::unique_ptr<Connection>> {
    return std::make_unique<Connection>(PGconnPtr(), std::vector<Oid>{});
  };
}

// The health check keeps one connection at the minimum and retires it once
// it is older than its lifetime. With a lifetime of 0 it goes at the first
// check after it was made; a jitter of an hour keeps it.
TEST(PoolLifetime, JitterLengthensEachConnectionsLifetime) {
  struct Case {
    Clock::duration jitter;
    bool retired;
  };
  for (const Case& c : {Case{Clock::duration::zero(), true}, Case{std::chrono::hours(1), false}}) {
    PoolLimits limits;
    limits.maxConns = 2;
    limits.minConns = 1;
    limits.maxLifetime = Clock::duration::zero();
    limits.lifetimeJitter = c.jitter;
    limits.healthCheckPeriod = 20ms;
    Pool::Setup setup;
    setup.limits = limits;
    setup.connector = standIn();
    setup.connects = makeServices().connects;
    auto pool = Pool::create(std::move(setup));
    ASSERT_TRUE(pool.isOk()) << pool.error().message;
    for (int i = 0; i < 100 && (*pool)->stats().connectsMade == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    const PoolStats st = (*pool)->stats();
    EXPECT_GE(st.connectsMade, 1);
    EXPECT_EQ(st.destroyed > 0, c.retired) << "destroyed " << st.destroyed;
  }
}

TEST(CreatePool, EndedContextMakesNoPool) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  ConnSettings settings;
  settings.services = makeServices();
  auto p = createPool(ctx, settings);
  ASSERT_FALSE(p.isOk());
  EXPECT_EQ(p.error().message, "error opening connection to Lumrin: context canceled");
  EXPECT_TRUE(createPool(Context::background(), settings).isOk());
}

}  // namespace
}  // namespace lpa::lumrin

namespace lpa::lumrin {
namespace {

// Whether the server answers, from the counts alone: a recent answer with
// no failure after it; an old answer only while every connection is busy
// in a command (nothing could be probed since).
TEST(PoolAnswers, RecentAnswerOrEveryConnectionBusySinceIt) {
  const Clock::time_point now = Clock::now();
  const Clock::duration window = 5s;
  struct Case {
    const char* name;
    Clock::duration answeredAgo;  // max(): never
    Clock::duration failedAgo;    // max(): never
    int32_t idle, inUse, reclaiming, connecting, maxConns;
    bool answers;
  };
  constexpr auto never = Clock::duration::max();
  const Case cases[] = {
      {"never answered", never, never, 0, 0, 0, 0, 4, false},
      {"answered just now", 1s, never, 1, 0, 0, 0, 4, true},
      {"answered at the window's edge", 5s, never, 1, 0, 0, 0, 4, true},
      {"answered too long ago", 6s, never, 1, 0, 0, 0, 4, false},
      {"failed after the answer", 2s, 1s, 1, 0, 0, 0, 4, false},
      {"answered after the failure", 1s, 2s, 0, 0, 0, 0, 4, true},
      {"old answer, every connection busy", 60s, never, 0, 3, 1, 0, 4, true},
      {"old answer, one connection idle", 60s, never, 1, 3, 0, 0, 4, false},
      {"old answer, a connect in flight", 60s, never, 0, 3, 0, 1, 4, false},
      {"old answer, busy, failed since", 60s, 30s, 0, 4, 0, 0, 4, false},
  };
  for (const Case& c : cases) {
    PoolStats s;
    if (c.answeredAgo != never) s.lastAnswer = now - c.answeredAgo;
    if (c.failedAgo != never) s.lastFailure = now - c.failedAgo;
    s.idle = c.idle;
    s.inUse = c.inUse;
    s.reclaiming = c.reclaiming;
    s.connecting = c.connecting;
    s.maxConns = c.maxConns;
    EXPECT_EQ(poolAnswers(s, now, window), c.answers) << c.name;
  }
}

// With a probe period the pool finds out on its own, with no request, that
// its server answers, that it stopped answering, and that it is back.
TEST(PoolProbe, FindsOutWithoutARequestWhetherTheServerAnswers) {
  auto up = std::make_shared<std::atomic<bool>>(true);
  Pool::Setup setup;
  setup.limits.maxConns = 2;
  setup.limits.probeEvery = 20ms;
  setup.connector = [up](const Context&) -> Result<std::unique_ptr<Connection>> {
    if (!up->load()) return Error("connection refused");
    return std::make_unique<Connection>(PGconnPtr(), std::vector<Oid>{});
  };
  setup.connects = makeServices().connects;
  auto pool = Pool::create(std::move(setup));
  ASSERT_TRUE(pool.isOk());
  auto answers = [&] { return poolAnswers((*pool)->stats(), Clock::now(), 200ms); };
  auto waitFor = [&](bool want) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms))
      if (answers() == want) return true;
    return false;
  };
  EXPECT_TRUE(waitFor(true));
  up->store(false);
  EXPECT_TRUE(waitFor(false));
  EXPECT_GT((*pool)->stats().connectFailures, 0);
  up->store(true);
  EXPECT_TRUE(waitFor(true));
  EXPECT_EQ((*pool)->stats().waiting, 0);
  EXPECT_EQ((*pool)->stats().maxConns, 2);
}

}  // namespace
}  // namespace lpa::lumrin
