/*
 * Readies a new connection in a fixed order: search path first, then the insert statement. The
 * statement names its table without a schema, so the server resolves it through the path in force
 * when it is prepared.
 */
#include "lumrin/setup.h"

#include "lumrin/pg_io.h"

namespace lpa::lumrin {

Result<std::string> searchPathStatement(PGconn* c, const std::string& schema) {
  // Escaping can double every byte and adds a terminating NUL. For a'b that reserves 7 bytes; the
  // result a''b uses 4, and the resize drops the rest.
  std::string buf(schema.size() * 2 + 1, '\0');
  int err = 0;
  size_t n = PQescapeStringConn(c, buf.data(), schema.data(), schema.size(), &err);
  if (err) return Error(PQerrorMessage(c) ? PQerrorMessage(c) : "invalid schema name");
  buf.resize(n);
  return "SET search_path TO '" + buf + "';";
}

Result<std::vector<Oid>> setupConnection(PGconn* c, const std::string& schema, const Context& ctx) {
  if (!schema.empty()) {
    auto stmt = searchPathStatement(c, schema);
    if (!stmt) return wrap("error setting search path", stmt.error());
    auto res = simpleQuery(c, stmt.value(), ctx);
    if (!res) return wrap("error setting search path", res.error());
    if (auto st = firstError(res.value()); !st) return wrap("error setting search path", st.error());
  }

  auto prepare = [&]() -> Result<std::vector<Oid>> {
    if (auto e = ctx.err()) return *e;
    // Passing no parameter types lets the server infer them from the target columns. The results
    // must be collected before the next command can be sent on this connection.
    if (!PQsendPrepare(c, kWriteStatementName, kWriteStatementText, 0, nullptr)) return connectionError(c);
    auto res = collectResults(c, ctx);
    if (!res) return res.error();
    if (auto st = firstError(res.value()); !st) return st.error();
    if (!PQsendDescribePrepared(c, kWriteStatementName)) return connectionError(c);
    auto desc = collectResults(c, ctx);
    if (!desc) return desc.error();
    if (auto st = firstError(desc.value()); !st) return st.error();
    for (const auto& r : desc.value()) {
      // A successful describe reports PGRES_COMMAND_OK, and that result carries the parameter
      // types.
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) continue;
      std::vector<Oid> types;
      for (int i = 0; i < PQnparams(r.get()); ++i) types.push_back(PQparamtype(r.get(), i));
      return types;
    }
    return Error("no description of the prepared statement");
  };
  auto types = prepare();
  if (!types) return wrap("error preparing write statement", types.error());
  return types;
}

}  // namespace lpa::lumrin
