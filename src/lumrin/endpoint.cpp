#include "lumrin/endpoint.h"

#include "lumrin/batch_insert.h"
#include "lumrin/dsn.h"
#include "lumrin/resolve.h"
#include "lumrin/select.h"
#include "lumrin/setup.h"
#include "lumrin/tls.h"

namespace lpa::lumrin {

Result<std::shared_ptr<lumrinEndpoint>> newLumrinEndpoint(const EndpointSettings& cfg) {
  auto resolved = resolveConnString(toDSN(cfg));
  if (!resolved) return resolved.error();
  auto ep = std::make_shared<lumrinEndpoint>();
  ep->poolConf = std::move(resolved.value());
  if (cfg.EnableTLS) applyEndpointTls(ep->poolConf, cfg.AllowInsecureTLS);
  std::string schema = cfg.Schema;
  ep->poolConf.setup = [schema](PGconn* c, const Context& ctx) { return setupConnection(c, schema, ctx); };
  ep->readPoolSize = cfg.ReadPoolSize;
  ep->writePoolSize = cfg.WritePoolSize;
  ep->readTimeout = std::chrono::seconds(cfg.ReadTimeout);
  ep->writeTimeout = std::chrono::seconds(cfg.WriteTimeout);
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

Status createPools(lumrinEndpoint& ep, const Context& ctx) {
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

EndpointOperation endpoint(std::shared_ptr<lumrinEndpoint> ep) {
  return [ep](const Context& ctx, const lumrinRequest& req) -> Result<lumrinResult> {
    try {
      if (auto st = createPools(*ep, ctx); !st) return st.error();
      if (auto* w = std::get_if<std::shared_ptr<const lumrinWriteRequest>>(&req); w && *w) {
        if (auto st = write(*ep->writePool, ep->writeTimeout, ctx, **w); !st) return st.error();
        return lumrinResult{};
      }
      if (auto* r = std::get_if<std::shared_ptr<const lumrinReadRequest>>(&req); r && *r) {
        return read(*ep->readPool, ep->readTimeout, ctx, **r);
      }
      return Error("unknown request type");
    } catch (const std::exception& e) {
      return Error(std::string("unexpected failure: ") + e.what());
    }
  };
}

}  // namespace lpa::lumrin
