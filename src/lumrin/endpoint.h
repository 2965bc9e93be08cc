// The lumrin folder: the database (settings, resolution, connecting, pools,
// batch insert, row reading, the records of rows, requests and outcomes,
// the two operations that reach the database). It depends
// on common/ only.
//
// One configured database endpoint: its resolved connection settings and
// the read and write pools it creates on first use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/database.h"
#include "lumrin/pool.h"
#include "lumrin/records.h"
#include "lumrin/services.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

struct LumrinEndpoint {
  ConnSettings poolConf;
  int64_t readPoolSize = 0;   // 0: the resolved maximum
  int64_t writePoolSize = 0;  // 0: the resolved maximum
  Clock::duration readTimeout{};
  Clock::duration writeTimeout{};

  // Guards the creation of the two pools; once created they are never
  // replaced.
  std::mutex mu;
  std::unique_ptr<Pool> readPool;
  std::unique_ptr<Pool> writePool;
};

// Builds the connection string, resolves it, applies the endpoint's own TLS
// settings and installs the per-connection set-up. Opens no connection;
// its pools will run on the threads of `services`. Fails with the
// resolution error, which names the connection string with its password
// masked.
Result<std::shared_ptr<LumrinEndpoint>> newLumrinEndpoint(const EndpointSettings& cfg, const Services& services);

// The endpoint as the dispatcher reaches it: a write goes to the write pool,
// a read to the read pool, each pool created on first use. An exception
// (out of memory) is a failed request.
std::shared_ptr<const Database> endpoint(std::shared_ptr<LumrinEndpoint> target);

// Creates each pool that does not exist yet, read pool first.
Status createPools(LumrinEndpoint& target, const Context& ctx);

// A pool from a copy of `settings` whose maximum is `poolSize` (narrowed to
// 32 bits) unless that is 0.
Result<std::unique_ptr<Pool>> createPoolWithPoolSize(const Context& ctx, const ConnSettings& settings,
                                                     int64_t poolSize);

// Has both pools of `target` probe their server every `period` (see
// PoolLimits::probeEvery) and creates them now, so that whether the server
// answers is known before the first request. Call before the first request
// and after the client environment is sealed.
Status watchEndpoint(LumrinEndpoint& target, Clock::duration period);

// The counts of the two pools; none for a pool not created yet.
struct EndpointPoolStats {
  std::optional<PoolStats> read;
  std::optional<PoolStats> write;
};
EndpointPoolStats poolStats(LumrinEndpoint& target);

// "error opening connection to Lumrin: MaxSize must be >= 1" for a maximum
// below 1, or with the context's error when `ctx` has already ended.
Result<std::unique_ptr<Pool>> createPool(const Context& ctx, const ConnSettings& settings);

}  // namespace lpa::lumrin
