// Helpers of the write-path integration tests: raw connections prepared the
// way every pooled connection is, pools over them, and rows to write.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <bit>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/labels.h"
#include "integration/pg/test_db.h"
#include "lumrin/connection.h"
#include "lumrin/pool.h"
#include "lumrin/records.h"
#include "lumrin/services.h"

namespace lpa::testing::write {

// The five placeholders follow the column list, and the table is named without a schema, so the
// statement can be prepared only once the search path leads to that table.
inline constexpr const char* kInsert =
    "INSERT INTO metrics (\"labels\", \"labels_hash\", \"timestamp\", \"value\", \"valueRaw\") "
    "VALUES ($1, $2, $3, $4, $5)";

// Sets the search path, prepares "write_statement" and returns its
// parameter types, as the per-connection set-up does.
inline Result<std::vector<Oid>> prepareWrite(PGconn* c, const std::string& schema) {
  // Takes over each result it is given, so the result is freed whether or not its status is the
  // wanted one.
  auto exec = [&](PGresult* r, ExecStatusType want) -> Status {
    lumrin::PGresultPtr p(r);
    if (PQresultStatus(p.get()) != want) return Error(PQresultErrorMessage(p.get()));
    return Status::ok();
  };
  // The search path has to be set first, since preparing resolves the bare table name at once. The
  // schema goes in unquoted, so it must be valid as a plain identifier.
  if (auto st = exec(PQexec(c, ("SET search_path TO " + schema).c_str()), PGRES_COMMAND_OK); !st) return st.error();
  if (auto st = exec(PQprepare(c, "write_statement", kInsert, 0, nullptr), PGRES_COMMAND_OK); !st) return st.error();
  // No types were passed when preparing, so the server inferred them from the columns; describing
  // the statement reads them back in the order $1 to $5.
  lumrin::PGresultPtr d(PQdescribePrepared(c, "write_statement"));
  if (PQresultStatus(d.get()) != PGRES_COMMAND_OK) return Error(PQresultErrorMessage(d.get()));
  std::vector<Oid> types;
  for (int i = 0; i < PQnparams(d.get()); ++i) types.push_back(PQparamtype(d.get(), i));
  return types;
}

// A connection as a pool would hand it out, over `dsn`, to `schema`.
inline Result<std::unique_ptr<lumrin::Connection>> openConnection(const std::string& dsn, const std::string& schema) {
  // The owner is set before the status check, so a failed connect or set-up closes the connection
  // on return.
  lumrin::PGconnPtr c(PQconnectdb(dsn.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) return Error(PQerrorMessage(c.get()));
  auto types = prepareWrite(c.get(), schema);
  if (!types) return types.error();
  return std::make_unique<lumrin::Connection>(std::move(c), std::move(*types));
}

// A pool of at most `maxConns` such connections.
inline std::unique_ptr<lumrin::Pool> makePool(const std::string& dsn, const std::string& schema, int32_t maxConns) {
  lumrin::PoolLimits limits;
  limits.maxConns = maxConns;
  lumrin::Pool::Setup setup;
  setup.limits = limits;
  // Copies the two strings, because the pool may call the connector after makePool() has returned.
  // The context is not used, so a caller's deadline does not bound the connect.
  setup.connector = [dsn, schema](const Context&) { return openConnection(dsn, schema); };
  setup.connects = lumrin::makeServices().connects;
  auto p = lumrin::Pool::create(std::move(setup));
  if (!p) {
    // Marks the test as failed but lets it run on, so the caller must check for null.
    ADD_FAILURE() << p.error().message;
    return nullptr;
  }
  return std::move(*p);
}

// The hash is not computed from the labels: series made with the default all share one, so pass
// distinct hashes where they matter.
inline std::shared_ptr<const SeriesLabels> series(std::vector<std::pair<std::string, std::string>> labels,
                                                  std::string hash = "0123456789abcdef") {
  auto s = std::make_shared<SeriesLabels>();
  for (auto& [n, v] : labels) s->labels.set(std::move(n), std::move(v));
  s->hash = std::move(hash);
  return s;
}

// The last field keeps the exact bits of the double as an integer: 1.0 gives 4607182418800017408
// (0x3FF0000000000000).
inline LumrinRow row(std::shared_ptr<const SeriesLabels> s, int64_t ms, double v) {
  return LumrinRow{std::move(s), TimePoint::fromMillis(ms), v, std::bit_cast<int64_t>(v)};
}

// The schema bears the database's name, hence `db` twice. On failure the result is -1, which no
// real count can equal.
inline int64_t countRows(const PgServer& pg, const std::string& db, const std::string& where = "true") {
  auto r = pg.query("SELECT count(*) FROM " + db + ".metrics WHERE " + where, db);
  if (!r || r->empty() || !(*r)[0][0]) {
    ADD_FAILURE() << (r ? "no rows" : r.error().message);
    return -1;
  }
  return std::stoll(*(*r)[0][0]);
}

}  // namespace lpa::testing::write
