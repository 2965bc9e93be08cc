// Pool behaviour that needs no server: connections from a stand-in
// connector (they hold no database connection), the lifetime jitter, and a
// pool asked for under a context that has already ended.
#include "lumrin/pool.h"

#include <gtest/gtest.h>

#include <chrono>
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
