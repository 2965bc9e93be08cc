// The pools of one endpoint's database: a pool (pool.h) whose connections
// are made from resolved settings (connect, then the per-connection
// set-up) and probed with "-- ping", on the threads of the settings'
// services.
#pragma once

#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/connection.h"
#include "lumrin/pool.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

// Makes one connection from `s` (connect, then the set-up) under `ctx`.
Result<std::unique_ptr<Connection>> makeConnection(const ConnSettings& s, const Context& ctx);

// The health check of an idle connection: "-- ping", answered in time.
Status pingConnection(Connection& c, const Context& ctx);

// A pool of connections made from a copy of `s`, within s.pool's limits.
Result<std::unique_ptr<Pool>> createDbPool(const ConnSettings& s);

}  // namespace lpa::lumrin
