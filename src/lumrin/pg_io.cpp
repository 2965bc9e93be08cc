/*
 * Runs commands on a libpq connection with its waits in waitSocket, under the caller's context.
 * simpleQuery queues a statement, collectResults flushes it and gathers results until PQgetResult
 * gives null, and firstError then searches them. A successful return can therefore still hold
 * results that carry server errors.
 */
#include "lumrin/pg_io.h"

#include "lumrin/socket_wait.h"

namespace lpa::lumrin {

namespace {

// One line: the library's texts end in a line break and may continue on
// indented lines.
std::string trimmed(const char* s) {
  std::string m;
  for (const char* p = s ? s : ""; *p; ++p) {
    // Runs of breaks and tabs collapse to one space: "a\n\tb\n" becomes "a b " and the loop below
    // drops the last space.
    if (*p == '\n' || *p == '\t') {
      if (!m.empty() && m.back() != ' ') m += ' ';
    } else {
      m += *p;
    }
  }
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

constexpr char kConnectionLost[] = "connection to the database lost";

}  // namespace

Error resultError(const PGresult* r) {
  // Preferred because its text does not vary with the server's language setting; older servers do
  // not send it.
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!sev) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!msg) {
    // A failure of the client library itself, or of the connection.
    std::string m = trimmed(PQresultErrorMessage(r));
    return Error(m.empty() ? std::string(kConnectionLost) : std::move(m));
  }
  std::string text = std::string(sev ? sev : "ERROR") + ": " + msg;
  if (code) text += std::string(" (SQLSTATE ") + code + ")";
  return Error(std::move(text), code ? code : "");
}

Error connectionError(PGconn* c) {
  std::string m = trimmed(PQerrorMessage(c));
  if (m.empty()) m = kConnectionLost;
  return Error(std::move(m));
}

Status flushOutput(PGconn* c, const Context& ctx) {
  for (;;) {
    int f = PQflush(c);
    if (f == 0) return Status::ok();
    if (f < 0) return connectionError(c);
    auto w = waitSocket(PQsocket(c), Want::readWrite, ctx);
    if (!w) return w.error();
    // Write readiness alone needs only another PQflush.
    if (static_cast<int>(w.value()) & static_cast<int>(Want::read)) {
      if (!PQconsumeInput(c)) return connectionError(c);
    }
  }
}

Result<std::vector<PGresultPtr>> collectResults(PGconn* c, const Context& ctx) {
  if (auto st = flushOutput(c, ctx); !st) return st.error();
  std::vector<PGresultPtr> out;
  for (;;) {
    // PQgetResult would block inside libpq while busy, beyond the reach of ctx.
    while (PQisBusy(c)) {
      auto w = waitSocket(PQsocket(c), Want::read, ctx);
      if (!w) return w.error();
      if (!PQconsumeInput(c)) return connectionError(c);
    }
    PGresult* r = PQgetResult(c);
    if (!r) break;
    // Owned before the status check, so the early return below frees it too.
    out.emplace_back(r);
    // A COPY state would never end on its own; nothing here starts one.
    auto st = PQresultStatus(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      return Error("unexpected COPY response");
    }
  }
  // A lost connection also ends the results with null, so the end alone does not prove success.
  if (PQstatus(c) != CONNECTION_OK) return connectionError(c);
  return out;
}

Status firstError(const std::vector<PGresultPtr>& results) {
  for (const auto& r : results) {
    auto st = PQresultStatus(r.get());
    // An empty query, such as the pool's comment-only ping, passes as success.
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) {
      return resultError(r.get());
    }
  }
  return Status::ok();
}

Result<std::vector<PGresultPtr>> simpleQuery(PGconn* c, const std::string& sql, const Context& ctx) {
  // Checked before sending, so a context already ended leaves the connection untouched.
  if (auto e = ctx.err()) return *e;
  if (!PQsendQuery(c, sql.c_str())) return connectionError(c);
  return collectResults(c, ctx);
}

}  // namespace lpa::lumrin
