// The read of one endpoint: runs a select on the read pool and returns every
// row, or the refusal of the read's admit, or an error and no rows.
#pragma once

#include <functional>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/connection.h"
#include "lumrin/pool.h"
#include "lumrin/records.h"

namespace lpa::lumrin {

// Runs `req.stmt` on a connection of `readPool` under `ctx` and `readTimeout`
// counted from now, asking `req.admit` (when set) first and as the rows
// arrive; its refusal ends the read as the outcome, with no rows. Errors: "error executing read request query: ..." (no
// connection, the statement rejected, sending failed, the context ended
// before the result began), "error scanning read request rows: ..." (a row
// that cannot be read), "error iterating through read request rows: ..." (the
// result ended with an error).
lpa::Result<lpa::ReadOutcome> read(Pool& readPool, lpa::Clock::duration readTimeout, const lpa::Context& ctx,
                                   const lpa::LumrinReadRequest& req);

// The pool-independent core, on `conn` under `ctx`. The statement is parsed
// as the unnamed statement and run in the same round trip (Parse, Bind,
// Describe, Execute, Sync), every column asked for in binary; the
// connection's named statements are untouched. Rows are taken one at a time
// as they arrive. Marks the connection broken when the rest of the exchange
// cannot be trusted (lost connection, the context ended, a row that failed
// to scan with more of the result unread, a refusal of `admit` with more of
// the result unread).
lpa::Result<lpa::ReadOutcome> runSelect(Connection& conn, const lpa::Context& ctx, const std::string& stmt,
                                        const ReadAdmit* admit = nullptr);

}  // namespace lpa::lumrin
