#include "lumrin/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "lumrin/tls.h"

namespace lpa::lumrin {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecheckDelay = 500ms;

// A connect started for one waiting request. When the request gives up, the
// connection still completes and joins the pool as idle.
struct Pending {
  bool done = false;
  bool abandoned = false;
  std::unique_ptr<Connection> conn;
  std::optional<Error> err;
};

}  // namespace

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolLimits limits;
  Pool::Connector connector;
  Pool::HealthCheck healthCheck;
  std::shared_ptr<ThreadPool> connects;
  Context closeCtx = Context::background().withCancel();

  mutable std::mutex mu;
  // Requests waiting for an idle connection or a free place: each
  // connection given back or place freed wakes one of them.
  std::condition_variable slotCv;
  // Requests waiting for the connect made for them, and close() for the
  // connects in flight.
  std::condition_variable connectCv;
  // The health loop alone, so that giving a connection back does not wake
  // it every time.
  std::condition_variable healthCv;
  std::deque<std::unique_ptr<Connection>> idle;  // back: most recently used
  int32_t total = 0;
  int32_t inUse = 0;
  int32_t connecting = 0;
  int32_t reclaiming = 0;
  int64_t connectsMade = 0, connectFailures = 0, pingsSent = 0, destroyed = 0;
  int32_t waiting = 0;
  Clock::time_point lastAnswer{}, lastFailure{};
  bool closed = false;
  Clock::time_point nextCheck;
  Clock::time_point nextProbe;                      // when probeEvery is set
  std::minstd_rand random{std::random_device{}()};  // under mu
  // Under mu; let go of by close(), on the owner's thread, so that the
  // reclaimer never ends on its own thread.
  std::shared_ptr<Reclaimer> reclaimer;

  std::thread health;

  // Caller holds mu.
  void scheduleCheckSoon() {
    auto t = Clock::now() + kRecheckDelay;
    if (t < nextCheck) {
      nextCheck = t;
      healthCv.notify_all();
    }
  }

  // Caller holds mu: a connection or a place for one may be had.
  bool available() const { return !idle.empty() || total < limits.maxConns; }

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
    Status st = connects->submit([self, pend]() mutable {
      self->runConnect(pend);
      // The last of the pool may go here, and with it the connect threads'
      // pool, whose threads then end unwaited for, perhaps while the
      // process exits: what the connect left in the crypto library (also
      // from a connection closed here) goes now.
      pend.reset();
      self.reset();
      releaseThreadCryptoState();
    });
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
    bool madeIdle = false, freed = false;
    {
      std::unique_lock lk(mu);
      if (r && closed) {
        // close() returns once no connect counts, and the process may end
        // right after: the connection is closed here, and what it left in
        // the crypto library freed, while this connect still counts.
        lk.unlock();
        r.value().reset();
        releaseThreadCryptoState();
        lk.lock();
      }
      --connecting;
      if (!r) {
        --total;
        ++connectFailures;
        lastFailure = Clock::now();
        freed = true;
        if (pend && !pend->abandoned) {
          pend->err = r.error();
          pend->done = true;
        }
      } else {
        ++connectsMade;
        lastAnswer = Clock::now();
        auto conn = std::move(r.value());
        if (conn) conn->setLifetime(lifetimeWithJitter());  // null: closed above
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
          madeIdle = true;
        }
      }
    }
    connectCv.notify_all();
    if (madeIdle || freed) slotCv.notify_one();
  }

  // A connection given back by a lease (or a failed probe).
  void giveBack(std::unique_ptr<Connection> c) {
    PGconn* pg = c->pg();
    if (c->abandoned() && !c->broken() && pg && PQstatus(pg) == CONNECTION_OK && reclaim(c)) return;
    bool destroy = c->broken() || c->abandoned() || !pg || PQstatus(pg) != CONNECTION_OK || PQisBusy(pg) ||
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
        lastAnswer = c->lastUsed();
        idle.push_back(std::move(c));
      }
    }
    slotCv.notify_one();
    // A connection given up in the middle of a command has it cancelled on
    // the server before the socket closes (bounded, see cancel.h).
    c.reset();
  }

  // Hands a connection given up in a command to the reclaimer; it stays
  // counted until it comes back. False when there is none (or it has
  // stopped): the caller closes the connection.
  bool reclaim(std::unique_ptr<Connection>& c) {
    std::shared_ptr<Reclaimer> r;
    {
      std::lock_guard lk(mu);
      if (closed || !reclaimer) return false;
      r = reclaimer;
      --inUse;
      ++reclaiming;
    }
    std::weak_ptr<PoolState> owner = weak_from_this();
    Status st = r->adopt(c, [owner](std::unique_ptr<Connection> back) {
      if (auto s = owner.lock()) s->reclaimed(std::move(back));
    });
    if (st) return true;
    std::lock_guard lk(mu);
    --reclaiming;
    ++inUse;
    return false;
  }

  // A connection back from the reclaimer: idle again, or null when closed.
  void reclaimed(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lk(mu);
      --reclaiming;
      if (c && !closed && !tooOld(*c, Clock::now())) {
        idle.push_back(std::move(c));
      } else {
        --total;
        ++destroyed;
        scheduleCheckSoon();
      }
    }
    slotCv.notify_one();
    c.reset();
  }

  bool probing() const { return limits.probeEvery > Clock::duration::zero(); }

  // Caller holds `lk`. Probes the server when the period has passed: the
  // idle connection used longest ago is pinged (unlocked, for at most the
  // period); with none idle a connection is made while there is room; with
  // every connection busy nothing is sent.
  void probeServer(std::unique_lock<std::mutex>& lk) {
    auto now = Clock::now();
    nextProbe = now + limits.probeEvery;
    if (now - lastAnswer < limits.probeEvery && lastAnswer >= lastFailure) return;
    if (!idle.empty()) {
      auto c = std::move(idle.front());
      idle.pop_front();
      ++inUse;
      ++pingsSent;
      lk.unlock();
      Status st = healthCheck ? healthCheck(*c, closeCtx.withTimeout(limits.probeEvery)) : Status::ok();
      if (!st) c->markBroken();
      {
        std::lock_guard l(mu);
        if (!st) lastFailure = Clock::now();
      }
      giveBack(std::move(c));
      lk.lock();
      return;
    }
    if (total < limits.maxConns && connecting == 0) {
      if (!spawnConnect(nullptr)) lastFailure = now;
    }
  }

  void healthLoop() {
    std::unique_lock lk(mu);
    while (!closed) {
      // nextCheck may move earlier while waiting; wait for its current value.
      while (!closed && Clock::now() < nextCheck && !(probing() && Clock::now() >= nextProbe))
        healthCv.wait_until(lk, probing() ? std::min(nextCheck, nextProbe) : nextCheck);
      if (closed) break;
      if (probing() && Clock::now() >= nextProbe) {
        probeServer(lk);
        if (closed) break;
        if (Clock::now() < nextCheck) continue;
      }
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
        const size_t freed = drop.size();
        lk.unlock();
        drop.clear();
        for (size_t i = 0; i < freed; ++i) slotCv.notify_one();
        lk.lock();
      }
    }
  }

  // Caller holds mu; a request that leaves without what it was woken for
  // passes the wake-up on.
  Error leave(Error e) {
    if (available()) slotCv.notify_one();
    return e;
  }

  Result<Lease> acquire(const Context& ctx) {
    auto self = shared_from_this();
    std::optional<Context::Registration> reg;
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) return Error("closed pool");
      if (auto e = ctx.err()) return leave(*e);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        ++inUse;
        bool probe = healthCheck && Clock::now() - c->lastUsed() > limits.pingAfterIdle;
        if (probe) ++pingsSent;
        lk.unlock();
        if (probe) {
          if (auto st = healthCheck(*c, ctx); !st) {
            // Given up with the probe on its way, or no answer that fits.
            if (ctx.err()) {
              c->markAbandoned();
            } else {
              c->markBroken();
              std::lock_guard l(mu);
              lastFailure = Clock::now();
            }
            giveBack(std::move(c));
            lk.lock();
            continue;
          }
        }
        return Lease(self, std::move(c));
      }
      // Waits below end at the deadline; cancellation notifies.
      if (!reg) {
        lk.unlock();
        reg.emplace(ctx.onCancel([self] {
          { std::lock_guard l(self->mu); }
          self->slotCv.notify_all();
          self->connectCv.notify_all();
        }));
        lk.lock();
        continue;
      }
      if (total < limits.maxConns) {
        auto pend = std::make_shared<Pending>();
        if (auto st = spawnConnect(pend); !st) return wrap("cannot make a connection", st.error());
        ++waiting;
        while (!pend->done && !closed && !ctx.done()) waitFor(connectCv, lk, ctx);
        --waiting;
        if (pend->done) {
          if (pend->err) return *pend->err;
          return Lease(self, std::move(pend->conn));
        }
        pend->abandoned = true;
        if (closed) return Error("closed pool");
        return leave(*ctx.err());
      }
      ++waiting;
      waitFor(slotCv, lk, ctx);
      --waiting;
    }
  }

  static void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const Context& ctx) {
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
    std::shared_ptr<Reclaimer> r;
    {
      std::lock_guard lk(mu);
      closed = true;
      drop.swap(idle);
      total -= static_cast<int32_t>(drop.size());
      r = std::move(reclaimer);
    }
    slotCv.notify_all();
    connectCv.notify_all();
    healthCv.notify_all();
    closeCtx.cancel();
    if (health.joinable()) health.join();
    // Connects in flight see closeCtx cancelled and end soon.
    std::unique_lock lk(mu);
    connectCv.wait(lk, [this] { return connecting == 0; });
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

Result<std::unique_ptr<Pool>> Pool::create(Setup setup) {
  if (setup.limits.maxConns < 1) return Error("MaxSize must be >= 1");
  if (!setup.connects) return Error("no threads for the connects");
  auto st = std::make_shared<PoolState>();
  st->limits = setup.limits;
  st->connector = std::move(setup.connector);
  st->healthCheck = std::move(setup.healthCheck);
  st->connects = std::move(setup.connects);
  st->reclaimer = std::move(setup.reclaimer);
  st->nextCheck = Clock::now() + st->limits.healthCheckPeriod;
  st->nextProbe = Clock::now();
  if (st->limits.minConns > 0) st->nextCheck = Clock::now();
  st->health = std::thread([raw = st.get()] { raw->healthLoop(); });
  return std::unique_ptr<Pool>(new Pool(std::move(st)));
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
  s.reclaiming = st_->reclaiming;
  s.connectsMade = st_->connectsMade;
  s.connectFailures = st_->connectFailures;
  s.pingsSent = st_->pingsSent;
  s.destroyed = st_->destroyed;
  s.waiting = st_->waiting;
  s.maxConns = st_->limits.maxConns;
  s.lastAnswer = st_->lastAnswer;
  s.lastFailure = st_->lastFailure;
  return s;
}

bool poolAnswers(const PoolStats& s, Clock::time_point now, Clock::duration window) {
  if (s.lastAnswer == Clock::time_point{} || s.lastFailure > s.lastAnswer) return false;
  if (now - s.lastAnswer <= window) return true;
  return s.idle == 0 && s.connecting == 0 && s.inUse + s.reclaiming >= s.maxConns;
}

int32_t Pool::maxConns() const { return st_->limits.maxConns; }

}  // namespace lpa::lumrin
