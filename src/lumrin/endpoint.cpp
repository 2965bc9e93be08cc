#include "lumrin/endpoint.h"

#include "lumrin/batch_insert.h"
#include "lumrin/dsn.h"
#include "lumrin/resolve.h"
#include "lumrin/read.h"
#include "lumrin/setup.h"
#include "lumrin/tls.h"

namespace lpa::lumrin {

Result<std::shared_ptr<LumrinEndpoint>> newLumrinEndpoint(const EndpointSettings& cfg) {
  auto resolved = resolveConnString(toDsn(cfg), ResolveOptions{.endpointTls = cfg.enableTls});
  if (!resolved) return resolved.error();
  auto ep = std::make_shared<LumrinEndpoint>();
  ep->poolConf = std::move(resolved.value());
  if (cfg.enableTls) applyEndpointTls(ep->poolConf, cfg.allowInsecureTls);
  std::string schema = cfg.schema;
  ep->poolConf.setup = [schema](PGconn* c, const Context& ctx) { return setupConnection(c, schema, ctx); };
  ep->readPoolSize = cfg.readPoolSize;
  ep->writePoolSize = cfg.writePoolSize;
  ep->readTimeout = std::chrono::seconds(cfg.readTimeout);
  ep->writeTimeout = std::chrono::seconds(cfg.writeTimeout);
  return ep;
}

Result<std::unique_ptr<Pool>> createPool(const Context&, const ConnSettings& settings) {
  auto p = Pool::create(settings);
  if (!p) return wrap("error opening connection to Lumrin", p.error());
  return p;
}

Result<std::unique_ptr<Pool>> createPoolWithPoolSize(const Context& ctx, const ConnSettings& settings,
                                                     int64_t poolSize) {
  ConnSettings copy = settings;
  if (poolSize != 0) copy.pool.maxConns = static_cast<int32_t>(poolSize);
  return createPool(ctx, copy);
}

Status createPools(LumrinEndpoint& ep, const Context& ctx) {
  std::lock_guard lk(ep.mu);
  if (!ep.readPool) {
    auto p = createPoolWithPoolSize(ctx, ep.poolConf, ep.readPoolSize);
    if (!p) return p.error();
    ep.readPool = std::move(p.value());
  }
  if (!ep.writePool) {
    auto p = createPoolWithPoolSize(ctx, ep.poolConf, ep.writePoolSize);
    if (!p) return p.error();
    ep.writePool = std::move(p.value());
  }
  return Status::ok();
}

EndpointOperation endpoint(std::shared_ptr<LumrinEndpoint> ep) {
  return [ep](const Context& ctx, const LumrinRequest& req) -> Result<LumrinResult> {
    try {
      if (auto st = createPools(*ep, ctx); !st) return st.error();
      if (auto* w = std::get_if<std::shared_ptr<const LumrinWriteRequest>>(&req); w && *w) {
        if (auto st = write(*ep->writePool, ep->writeTimeout, ctx, **w); !st) return st.error();
        return LumrinResult{};
      }
      if (auto* r = std::get_if<std::shared_ptr<const LumrinReadRequest>>(&req); r && *r) {
        return read(*ep->readPool, ep->readTimeout, ctx, **r);
      }
      return Error("unknown request type");
    } catch (const std::exception& e) {
      return Error(std::string("unexpected failure: ") + e.what());
    }
  };
}

}  // namespace lpa::lumrin
