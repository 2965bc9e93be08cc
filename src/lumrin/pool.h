// A connection pool: hands out move-only leases that give the connection
// back (or destroy it when broken) in their destructor.
//
// Idle connections are handed out first; below the maximum a new connection
// is made (connect, then the per-connection set-up); at the maximum a request
// waits under its context. A connection idle for longer than the limits'
// pingAfterIdle (a second by default) is probed with "-- ping" before it is
// handed out. A background health check retires connections that are too old
// or idle too long.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/connection.h"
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
  int32_t total = 0;  // idle + in use + being made
  int32_t idle = 0;
  int32_t inUse = 0;
  int32_t connecting = 0;
  int64_t connectsMade = 0;     // connections made and set up
  int64_t connectFailures = 0;  // connects or set-ups that failed
  int64_t pingsSent = 0;
  int64_t destroyed = 0;
};

// Makes one connection from `s` (connect, then the set-up) under `ctx`.
Result<std::unique_ptr<Connection>> makeConnection(const ConnSettings& s, const Context& ctx);

class Pool {
 public:
  using Connector = std::function<Result<std::unique_ptr<Connection>>(const Context&)>;

  // Opens no connection; starts the health check. Fails with
  // "MaxSize must be >= 1".
  static Result<std::unique_ptr<Pool>> create(const PoolLimits& limits, Connector connector);
  static Result<std::unique_ptr<Pool>> create(const ConnSettings& s);

  // Stops the health check, waits for connects in flight and closes the
  // idle connections. Leases still out close their connection on return.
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
