// The batched insert of a write request's rows: one pipelined batch of
// executions of "write_statement" over one write-pool connection.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "lumrin/connection.h"
#include "lumrin/pool.h"
#include "lumrin/records.h"

namespace lpa::lumrin {

// Stores the rows of `req` on one connection taken from `writePool`. Runs
// under `ctx` with `writeTimeout` counted from now; gives the connection back
// after success or a database error, and discards it when it broke.
lpa::Status write(Pool& writePool, lpa::Clock::duration writeTimeout, const lpa::Context& ctx,
                  const lpa::LumrinWriteRequest& req);

// The pool-independent core: sends all rows as one pipelined batch with one
// Sync on `conn` (on which "write_statement" is prepared) and reads the
// results, all under `ctx`. Marks the connection broken when it can no longer
// be trusted (time-out, lost connection, batch not sent whole).
lpa::Status sendBatch(Connection& conn, const lpa::Context& ctx, const lpa::LumrinWriteRequest& req);

}  // namespace lpa::lumrin
