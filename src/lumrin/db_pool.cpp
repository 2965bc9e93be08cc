#include "lumrin/db_pool.h"

#include "lumrin/connect.h"
#include "lumrin/pg_io.h"

namespace lpa::lumrin {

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

Status pingConnection(Connection& c, const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  if (!PQsendQuery(c.pg(), "-- ping")) return connectionError(c.pg());
  auto res = collectResults(c.pg(), ctx);
  if (!res) return res.error();
  return firstError(res.value());
}

Result<std::unique_ptr<Pool>> createDbPool(const ConnSettings& s) {
  Pool::Setup setup;
  setup.limits = s.pool;
  // The pool frees the crypto library's per-thread state (the random
  // generator that SCRAM and TLS draw on) after each connect. The connector
  // holds no reclaimer: the pool lets go of its own in close(), on its
  // owner's thread, and one held here would make the reclaimer's thread
  // (handing a connection back) the last owner when it ends the pool.
  ConnSettings forConnects = s;
  forConnects.services.reclaimer = nullptr;
  setup.connector = [copy = std::move(forConnects)](const Context& ctx) { return makeConnection(copy, ctx); };
  setup.healthCheck = pingConnection;
  setup.connects = s.services.connects;
  setup.reclaimer = s.services.reclaimer;
  return Pool::create(std::move(setup));
}

}  // namespace lpa::lumrin
