#include "lumrin/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "common/thread_pool.h"
#include "lumrin/connect.h"
#include "lumrin/pg_io.h"

namespace lpa::lumrin {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecheckDelay = 500ms;

// Connections being made at once, over all pools; beyond it a request that
// needs a new connection fails at once. Each pool stays within its own
// maximum too.
constexpr size_t kMaxConnectThreads = 1024;

ThreadPool& connectPool() {
  // Never destroyed: a connect abandoned by its request may still run at exit.
  static ThreadPool* const pool = new ThreadPool(
      {.maxThreads = kMaxConnectThreads, .idleTime = std::chrono::seconds(10), .maxQueued = 0, .name = "db-connect"});
  return *pool;
}

// A connect started for one waiting request. When the request gives up, the
// connection still completes and joins the pool as idle.
struct Pending {
  bool done = false;
  bool abandoned = false;
  std::unique_ptr<Connection> conn;
  std::optional<Error> err;
};

Status ping(Connection& c, const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  if (!PQsendQuery(c.pg(), "-- ping")) return connectionError(c.pg());
  auto res = collectResults(c.pg(), ctx);
  if (!res) return res.error();
  return firstError(res.value());
}

}  // namespace

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolLimits limits;
  Pool::Connector connector;
  Context closeCtx = Context::background().withCancel();

  mutable std::mutex mu;
  // Requests waiting for a connection, and close() for the connects.
  std::condition_variable cv;
  // The health loop alone, so that giving a connection back does not wake
  // it every time.
  std::condition_variable healthCv;
  std::deque<std::unique_ptr<Connection>> idle;  // back: most recently used
  int32_t total = 0;
  int32_t inUse = 0;
  int32_t connecting = 0;
  int64_t connectsMade = 0, connectFailures = 0, pingsSent = 0, destroyed = 0;
  bool closed = false;
  Clock::time_point nextCheck;
  std::minstd_rand random{std::random_device{}()};  // under mu

  std::thread health;

  // Caller holds mu.
  void scheduleCheckSoon() {
    auto t = Clock::now() + kRecheckDelay;
    if (t < nextCheck) {
      nextCheck = t;
      healthCv.notify_all();
    }
  }

  bool tooOld(const Connection& c, Clock::time_point now) const { return now - c.createdAt() > c.lifetime(); }

  // The pool's lifetime plus a random share of the jitter.
  Clock::duration lifetimeWithJitter() {
    if (limits.lifetimeJitter <= Clock::duration::zero()) return limits.maxLifetime;
    std::uniform_int_distribution<Clock::rep> share(0, limits.lifetimeJitter.count());
    return limits.maxLifetime + Clock::duration(share(random));
  }

  // Caller holds mu. Starts one connect on the connect threads; `pend` is
  // null for a connect the pool makes on its own (to reach the minimum).
  // Fails at once when no thread can take it.
  Status spawnConnect(std::shared_ptr<Pending> pend) {
    ++total;
    ++connecting;
    auto self = shared_from_this();
    Status st = connectPool().submit([self, pend] { self->runConnect(pend); });
    if (!st) {
      --total;
      --connecting;
      ++connectFailures;
    }
    return st;
  }

  void runConnect(const std::shared_ptr<Pending>& pend) {
    Result<std::unique_ptr<Connection>> r = Error("no connector");
    if (connector) r = connector(closeCtx);
    std::unique_ptr<Connection> drop;
    {
      std::lock_guard lk(mu);
      --connecting;
      if (!r) {
        --total;
        ++connectFailures;
        if (pend && !pend->abandoned) {
          pend->err = r.error();
          pend->done = true;
        }
      } else {
        ++connectsMade;
        auto conn = std::move(r.value());
        conn->setLifetime(lifetimeWithJitter());
        if (closed) {
          --total;
          drop = std::move(conn);
        } else if (pend && !pend->abandoned) {
          pend->conn = std::move(conn);
          pend->done = true;
          ++inUse;
        } else {
          conn->touch();
          idle.push_back(std::move(conn));
        }
      }
    }
    cv.notify_all();
  }

  void giveBack(std::unique_ptr<Connection> c) {
    PGconn* pg = c->pg();
    bool destroy = c->broken() || !pg || PQstatus(pg) != CONNECTION_OK || PQisBusy(pg) ||
                   PQtransactionStatus(pg) != PQTRANS_IDLE || tooOld(*c, Clock::now());
    {
      std::lock_guard lk(mu);
      --inUse;
      if (closed) destroy = true;
      if (destroy) {
        --total;
        ++destroyed;
        scheduleCheckSoon();
      } else {
        c->touch();
        idle.push_back(std::move(c));
      }
    }
    cv.notify_all();
    // A connection given up in the middle of a command has it cancelled on
    // the server before the socket closes (bounded, see cancel.h).
    c.reset();
  }

  void healthLoop() {
    std::unique_lock lk(mu);
    while (!closed) {
      // nextCheck may move earlier while waiting; wait for its current value.
      while (!closed && Clock::now() < nextCheck) healthCv.wait_until(lk, nextCheck);
      if (closed) break;
      auto now = Clock::now();
      std::vector<std::unique_ptr<Connection>> drop;
      for (auto it = idle.begin(); it != idle.end();) {
        bool idleTooLong = now - (*it)->lastUsed() > limits.maxIdleTime && total > limits.minConns;
        if (tooOld(**it, now) || idleTooLong) {
          drop.push_back(std::move(*it));
          it = idle.erase(it);
          --total;
          ++destroyed;
        } else {
          ++it;
        }
      }
      while (total < limits.minConns) {
        if (!spawnConnect(nullptr)) break;  // tried again at the next check
      }
      nextCheck = now + (drop.empty() ? limits.healthCheckPeriod : kRecheckDelay);
      if (!drop.empty()) {
        lk.unlock();
        drop.clear();
        cv.notify_all();
        lk.lock();
      }
    }
  }

  Result<Lease> acquire(const Context& ctx) {
    auto self = shared_from_this();
    auto reg = ctx.onCancel([self] {
      { std::lock_guard lk(self->mu); }
      self->cv.notify_all();
    });
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) return Error("closed pool");
      if (auto e = ctx.err()) return *e;
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        ++inUse;
        bool probe = Clock::now() - c->lastUsed() > limits.pingAfterIdle;
        if (probe) ++pingsSent;
        lk.unlock();
        if (probe) {
          if (auto st = ping(*c, ctx); !st) {
            c.reset();
            lk.lock();
            --inUse;
            --total;
            ++destroyed;
            scheduleCheckSoon();
            cv.notify_all();
            continue;
          }
        }
        return Lease(self, std::move(c));
      }
      if (total < limits.maxConns) {
        auto pend = std::make_shared<Pending>();
        if (auto st = spawnConnect(pend); !st) return wrap("cannot make a connection", st.error());
        while (!pend->done && !closed && !ctx.done()) waitFor(lk, ctx);
        if (pend->done) {
          if (pend->err) return *pend->err;
          return Lease(self, std::move(pend->conn));
        }
        pend->abandoned = true;
        if (closed) return Error("closed pool");
        return *ctx.err();
      }
      waitFor(lk, ctx);
    }
  }

  void waitFor(std::unique_lock<std::mutex>& lk, const Context& ctx) {
    // Wakes at the deadline; cancellation notifies through onCancel.
    auto d = ctx.deadline();
    if (d == Deadline::max()) {
      cv.wait_for(lk, 1s);
    } else {
      cv.wait_until(lk, std::min(d, Clock::now() + 1s));
    }
  }

  void close() {
    std::deque<std::unique_ptr<Connection>> drop;
    {
      std::lock_guard lk(mu);
      closed = true;
      drop.swap(idle);
      total -= static_cast<int32_t>(drop.size());
    }
    cv.notify_all();
    healthCv.notify_all();
    closeCtx.cancel();
    if (health.joinable()) health.join();
    // Connects in flight see closeCtx cancelled and end soon.
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return connecting == 0; });
  }
};

Lease::Lease(Lease&& o) noexcept : owner_(std::move(o.owner_)), conn_(std::move(o.conn_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (conn_ && owner_) owner_->giveBack(std::move(conn_));
  conn_.reset();
  owner_.reset();
}

Result<std::unique_ptr<Connection>> makeConnection(const ConnSettings& s, const Context& ctx) {
  auto conn = connect(s, ctx);
  if (!conn) return conn.error();
  std::vector<Oid> types;
  if (s.setup) {
    // A set-up that never gets an answer must not hold its place in the pool
    // for ever: it gets a limit as long as the connect time-out.
    Context setupCtx =
        s.connectTimeoutSeconds > 0 ? ctx.withTimeout(std::chrono::seconds(s.connectTimeoutSeconds)) : ctx.withCancel();
    auto t = s.setup(conn.value().get(), setupCtx);
    if (!t) return t.error();
    types = std::move(t.value());
  }
  return std::make_unique<Connection>(std::move(conn.value()), std::move(types));
}

Result<std::unique_ptr<Pool>> Pool::create(const PoolLimits& limits, Connector connector) {
  if (limits.maxConns < 1) return Error("MaxSize must be >= 1");
  auto st = std::make_shared<PoolState>();
  st->limits = limits;
  st->connector = std::move(connector);
  st->nextCheck = Clock::now() + limits.healthCheckPeriod;
  if (limits.minConns > 0) st->nextCheck = Clock::now();
  st->health = std::thread([raw = st.get()] { raw->healthLoop(); });
  return std::unique_ptr<Pool>(new Pool(std::move(st)));
}

Result<std::unique_ptr<Pool>> Pool::create(const ConnSettings& s) {
  ConnSettings copy = s;
  return create(s.pool, [copy](const Context& ctx) { return makeConnection(copy, ctx); });
}

Pool::~Pool() { st_->close(); }

Result<Lease> Pool::acquire(const Context& ctx) { return st_->acquire(ctx); }

PoolStats Pool::stats() const {
  std::lock_guard lk(st_->mu);
  PoolStats s;
  s.total = st_->total;
  s.idle = static_cast<int32_t>(st_->idle.size());
  s.inUse = st_->inUse;
  s.connecting = st_->connecting;
  s.connectsMade = st_->connectsMade;
  s.connectFailures = st_->connectFailures;
  s.pingsSent = st_->pingsSent;
  s.destroyed = st_->destroyed;
  return s;
}

int32_t Pool::maxConns() const { return st_->limits.maxConns; }

}  // namespace lpa::lumrin
