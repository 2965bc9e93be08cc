// Non-blocking exchanges on a libpq connection under a context, and the
// error texts of database errors.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/pg_handles.h"

namespace lpa::lumrin {

// A server error as "SEVERITY: message (SQLSTATE code)", the code kept in
// Error::sqlstate.
Error resultError(const PGresult* r);

// The connection's own last error text, trimmed ("server closed the
// connection unexpectedly", ...).
Error connectionError(PGconn* c);

// Writes what the connection has buffered, reading input meanwhile so that
// the server never blocks on its own output.
Status flushOutput(PGconn* c, const Context& ctx);

// Flushes, then reads every result up to the end of the current command
// sequence. The connection must be in non-blocking mode. A failure of the
// connection or the context leaves it unusable.
Result<std::vector<PGresultPtr>> collectResults(PGconn* c, const Context& ctx);

// The first error among the results, as resultError, or success.
Status firstError(const std::vector<PGresultPtr>& results);

// Sends one simple query and waits for its results.
Result<std::vector<PGresultPtr>> simpleQuery(PGconn* c, const std::string& sql, const Context& ctx);

}  // namespace lpa::lumrin
