// The set-up of every new connection: the endpoint's search path, then the
// prepared insert statement.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace lpa::lumrin {

inline constexpr const char* kWriteStatementName = "write_statement";
inline constexpr const char* kWriteStatementText =
    "INSERT INTO metrics (\"labels\", \"labels_hash\", \"timestamp\", \"value\", \"valueRaw\") "
    "VALUES ($1, $2, $3, $4, $5)";

// "SET search_path TO '<schema>';" with the schema escaped for the
// connection's string-literal rules, so that it stays one literal.
Result<std::string> searchPathStatement(PGconn* c, const std::string& schema);

// Sets the search path (when `schema` is not empty) and prepares
// "write_statement"; returns the parameter types the server described.
// Errors: "error setting search path: ...", "error preparing write
// statement: ...".
Result<std::vector<Oid>> setupConnection(PGconn* c, const std::string& schema, const Context& ctx);

}  // namespace lpa::lumrin
