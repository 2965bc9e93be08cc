/*
 * Builds an endpoint from configured settings and serves writes and reads through its two pools.
 * Construction only resolves the settings; the pools come later, from createPools, which both a
 * request and watchEndpoint reach. It makes each missing pool from a copy of poolConf, so poolConf
 * has to be complete before the first call. The endpoint's mutex covers that creation, and
 * requests then use the pools without holding it.
 */
#include "lumrin/endpoint.h"

#include "lumrin/batch_insert.h"
#include "lumrin/db_pool.h"
#include "lumrin/dsn.h"
#include "lumrin/read.h"
#include "lumrin/resolve.h"
#include "lumrin/setup.h"
#include "lumrin/tls.h"

namespace lpa::lumrin {

Result<std::shared_ptr<LumrinEndpoint>> newLumrinEndpoint(const EndpointSettings& cfg, const Services& services) {
  auto resolved = resolveConnString(toDsn(cfg), ResolveOptions{.endpointTls = cfg.enableTls});
  if (!resolved) return resolved.error();
  auto made = std::make_shared<LumrinEndpoint>();
  made->poolConf = std::move(resolved.value());
  made->poolConf.services = services;
  if (cfg.enableTls) applyEndpointTls(made->poolConf, cfg.allowInsecureTls);
  std::string schema = cfg.schema;
  // The function holds its own copy of the schema, because the pools run it for new connections
  // long after `cfg` may be gone.
  made->poolConf.setup = [schema](PGconn* c, const Context& ctx) { return setupConnection(c, schema, ctx); };
  made->readPoolSize = cfg.readPoolSize;
  made->writePoolSize = cfg.writePoolSize;
  made->readTimeout = std::chrono::seconds(cfg.readTimeout);
  made->writeTimeout = std::chrono::seconds(cfg.writeTimeout);
  return made;
}

Result<std::unique_ptr<Pool>> createPool(const Context& ctx, const ConnSettings& settings) {
  // An attempt whose context has ended makes no pool; the next one will.
  if (auto e = ctx.err()) return wrap("error opening connection to Lumrin", *e);
  auto p = createDbPool(settings);
  if (!p) return wrap("error opening connection to Lumrin", p.error());
  return p;
}

Result<std::unique_ptr<Pool>> createPoolWithPoolSize(const Context& ctx, const ConnSettings& settings,
                                                     int64_t poolSize) {
  // Changing a copy keeps one pool's size out of the other's: with sizes 8 and 0, the read pool
  // gets 8 and the write pool keeps the resolved maxConns.
  ConnSettings copy = settings;
  if (poolSize != 0) copy.pool.maxConns = static_cast<int32_t>(poolSize);
  return createPool(ctx, copy);
}

Status createPools(LumrinEndpoint& target, const Context& ctx) {
  std::lock_guard lk(target.mu);
  if (!target.readPool) {
    auto p = createPoolWithPoolSize(ctx, target.poolConf, target.readPoolSize);
    if (!p) return p.error();
    target.readPool = std::move(p.value());
  }
  // If this pool fails, the read pool made above stays, and the next call tries only the write
  // pool.
  if (!target.writePool) {
    auto p = createPoolWithPoolSize(ctx, target.poolConf, target.writePoolSize);
    if (!p) return p.error();
    target.writePool = std::move(p.value());
  }
  return Status::ok();
}

Status watchEndpoint(LumrinEndpoint& target, Clock::duration period) {
  {
    // The period must be in poolConf before the pools copy it. The block then ends the lock,
    // because createPools takes the same non-recursive mutex and would deadlock.
    std::lock_guard lk(target.mu);
    target.poolConf.pool.probeEvery = period;
  }
  return createPools(target, Context::background());
}

EndpointPoolStats poolStats(LumrinEndpoint& target) {
  std::lock_guard lk(target.mu);
  EndpointPoolStats out;
  if (target.readPool) out.read = target.readPool->stats();
  if (target.writePool) out.write = target.writePool->stats();
  return out;
}

namespace {

class PooledEndpoint final : public Database {
 public:
  explicit PooledEndpoint(std::shared_ptr<LumrinEndpoint> target) : target_(std::move(target)) {}

  Result<WriteOutcome> write(const Context& ctx, const LumrinWriteRequest& batch) const override {
    try {
      // Runs for every request, and a failure to make either pool fails the write. Its lock also
      // makes pool pointers stored by another thread visible here.
      if (auto st = createPools(*target_, ctx); !st) return st.error();
      if (auto st = lumrin::write(*target_->writePool, target_->writeTimeout, ctx, batch); !st) return st.error();
      return WriteOutcome{};
    } catch (const std::exception& e) {
      return unexpected(e);
    }
  }

  Result<ReadOutcome> read(const Context& ctx, const LumrinReadRequest& query) const override {
    try {
      if (auto st = createPools(*target_, ctx); !st) return st.error();
      return lumrin::read(*target_->readPool, target_->readTimeout, ctx, query);
    } catch (const std::exception& e) {
      return unexpected(e);
    }
  }

 private:
  static Error unexpected(const std::exception& e) { return Error(std::string("unexpected failure: ") + e.what()); }

  // Shared ownership keeps the pools alive as long as this object exists.
  std::shared_ptr<LumrinEndpoint> target_;
};

}  // namespace

std::shared_ptr<const Database> endpoint(std::shared_ptr<LumrinEndpoint> target) {
  return std::make_shared<const PooledEndpoint>(std::move(target));
}

}  // namespace lpa::lumrin
