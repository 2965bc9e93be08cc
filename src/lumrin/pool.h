// A connection pool: hands out move-only leases that give the connection
// back (or destroy it when broken) in their destructor.
//
// Idle connections are handed out first; below the maximum a new connection
// is made (the pool's connector, on the connect threads it is given); at the
// maximum a request waits under its context, and a connection given back
// wakes one waiting request. A connection idle for longer than the limits'
// pingAfterIdle (a second by default) is probed with the health check the
// pool is given before it is handed out. A background thread retires
// connections that are too old or idle too long and, when the limits ask
// for it (probeEvery), makes sure that the server answered within that
// period; the counts (stats()) tell when it last answered and failed.
//
// A connection given back in the middle of a command (marked abandoned)
// goes to the reclaimer and stays counted until the server has finished the
// command; then it is idle again (or closed). At no moment does a pool hold
// more connections than its maximum, those counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_pool.h"
#include "lumrin/connection.h"
#include "lumrin/reclaimer.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

struct PoolState;

class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // Destroys the connection instead of giving it back.
  void discard() {
    if (conn_) conn_->markBroken();
  }

 private:
  friend class Pool;
  friend struct PoolState;
  Lease(std::shared_ptr<PoolState> owner, std::unique_ptr<Connection> c)
      : owner_(std::move(owner)), conn_(std::move(c)) {}
  void release();
  std::shared_ptr<PoolState> owner_;
  std::unique_ptr<Connection> conn_;
};

// Counts for monitoring and tests.
struct PoolStats {
  int32_t total = 0;  // idle + in use + being made + being reclaimed
  int32_t idle = 0;
  int32_t inUse = 0;
  int32_t connecting = 0;
  int32_t reclaiming = 0;       // given up in a command, the server not done yet
  int64_t connectsMade = 0;     // connections made and set up
  int64_t connectFailures = 0;  // connects or set-ups that failed
  int64_t pingsSent = 0;
  int64_t destroyed = 0;
  int32_t waiting = 0;  // requests waiting for a connection
  int32_t maxConns = 0;
  // When the server last answered (a connection made, probed or given back
  // after a command) and when a connect or probe last failed; the epoch for
  // never.
  Clock::time_point lastAnswer{};
  Clock::time_point lastFailure{};
};

// Whether the server of the pool answers: it answered within `window` of
// `now` and nothing failed since, or it answered last and every connection
// is busy in a command (none left to probe).
bool poolAnswers(const PoolStats& s, Clock::time_point now, Clock::duration window);

class Pool {
 public:
  using Connector = std::function<Result<std::unique_ptr<Connection>>(const Context&)>;
  // Tells whether an idle connection still answers; a failure closes it.
  using HealthCheck = std::function<Status(Connection&, const Context&)>;

  struct Setup {
    PoolLimits limits;
    Connector connector;
    HealthCheck healthCheck;               // null: idle connections are handed out unprobed
    std::shared_ptr<ThreadPool> connects;  // runs the connector; required
    std::shared_ptr<Reclaimer> reclaimer;  // null: connections given up are closed
  };

  // Opens no connection; starts the background thread. Fails with
  // "MaxSize must be >= 1", or "no threads for the connects".
  static Result<std::unique_ptr<Pool>> create(Setup setup);

  // Stops the background thread, waits for connects in flight and closes
  // the idle connections. Leases still out, and connections being
  // reclaimed, close their connection when they come back.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> acquire(const Context& ctx);

  PoolStats stats() const;
  int32_t maxConns() const;

 private:
  explicit Pool(std::shared_ptr<PoolState> st) : st_(std::move(st)) {}
  std::shared_ptr<PoolState> st_;
};

}  // namespace lpa::lumrin
