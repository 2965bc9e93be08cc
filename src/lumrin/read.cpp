#include "lumrin/read.h"

#include <libpq-fe.h>

#include <optional>

#include "lumrin/pg_io.h"
#include "lumrin/pipelined_exchange.h"
#include "lumrin/row_scan.h"
#include "lumrin/socket_wait.h"

namespace lpa::lumrin {

namespace {

constexpr const char* kExecuting = "error executing read request query";
constexpr const char* kScanning = "error scanning read request rows";
constexpr const char* kIterating = "error iterating through read request rows";

// The unnamed statement: replaced by the next Parse, never kept.
constexpr const char* kUnnamed = "";

// How often a read with limits asks whether it may go on: after this many
// rows, or this much new labels text, since it last asked.
constexpr uint64_t kAdmitEveryRows = 4096;
constexpr uint64_t kAdmitEveryLabelBytes = uint64_t{1} << 20;

// One select on one connection in pipeline mode: Parse of the unnamed
// statement, then Bind, Describe, Execute of it, then Sync, all sent at once.
// The answer to the Parse tells a statement the server rejects from an error
// during execution.
class SelectRun {
 public:
  SelectRun(Connection& conn, const Context& ctx, const ReadAdmit* admit)
      : conn_(conn), pg_(conn.pg()), ctx_(ctx), admit_(admit && *admit ? admit : nullptr) {}

  Result<ReadOutcome> run(const std::string& stmt) {
    if (PQstatus(pg_) != CONNECTION_OK) return broken(kExecuting, connectionError(pg_));
    if (auto e = ctx_.err()) return wrap(kExecuting, *e);
    return pipelinedExchange<Result<ReadOutcome>>(
        conn_, ExchangeWords{kExecuting, kIterating},
        [&]() -> Status {
          if (PQsendPrepare(pg_, kUnnamed, stmt.c_str(), 0, nullptr) != 1 ||
              PQsendQueryPrepared(pg_, kUnnamed, 0, nullptr, nullptr, nullptr, /*resultFormat=*/1) != 1) {
            return broken(kExecuting, connectionError(pg_));
          }
          return Status::ok();
        },
        [&]() -> Status {
          if (auto st = flushOutput(pg_, ctx_); !st) return broken(kExecuting, st.error());
          return Status::ok();
        },
        [&] { return exchange(); });
  }

 private:
  Error broken(const char* prefix, const Error& e) {
    conn_.markBroken();
    return wrap(prefix, e);
  }

  // A wait for the server that failed. When the read has been given up
  // (its deadline, its caller gone), the server may still be running the
  // select: the connection is abandoned, for the pool to let the server
  // finish; any other failure leaves it broken.
  Error waitFailed(const char* prefix, const Error& e) {
    if (!ctx_.err()) return broken(prefix, e);
    conn_.markAbandoned();
    return wrap(prefix, e);
  }

  // The next result, or null at the end of the current command's results.
  Result<PGresultPtr> next() {
    while (PQisBusy(pg_)) {
      auto w = waitSocket(PQsocket(pg_), Want::read, ctx_);
      if (!w) return w.error();
      if (PQconsumeInput(pg_) != 1) return connectionError(pg_);
    }
    return PGresultPtr(PQgetResult(pg_));
  }

  static bool serverError(const PGresult* r, PGconn* pg) {
    return PQstatus(pg) == CONNECTION_OK && PQresultErrorField(r, PG_DIAG_SQLSTATE) != nullptr;
  }

  Result<ReadOutcome> exchange() {
    // The Parse.
    auto parsed = next();
    if (!parsed) return waitFailed(kExecuting, parsed.error());
    if (!parsed.value()) return broken(kExecuting, connectionError(pg_));
    std::optional<Error> rejected;
    switch (PQresultStatus(parsed.value().get())) {
      case PGRES_COMMAND_OK:
        break;
      case PGRES_FATAL_ERROR:
        if (!serverError(parsed.value().get(), pg_)) return broken(kExecuting, connectionError(pg_));
        rejected = resultError(parsed.value().get());
        break;
      default:
        return broken(kExecuting, unexpected(parsed.value().get()));
    }
    if (auto end = next(); !end || end.value()) {
      return end ? broken(kExecuting, unexpected(end.value().get())) : waitFailed(kExecuting, end.error());
    }
    if (rejected) {
      // The server skips the rest up to the Sync.
      if (auto st = skipToSync(); !st) return waitFailed(kExecuting, st.error());
      return wrap(kExecuting, *rejected);
    }

    // The rows, one result each, then the end of the command.
    if (PQsetSingleRowMode(pg_) != 1) return broken(kExecuting, Error("cannot read rows one at a time"));
    ReadOutcome outcome;
    std::vector<LumrinRow>& rows = outcome.response.rows;
    RowScanner scanner;
    bool checked = false;
    uint64_t admitAtRows = kAdmitEveryRows;
    uint64_t admitAtLabelBytes = kAdmitEveryLabelBytes;
    auto volume = [&] { return ReadVolume{rows.size(), scanner.distinctSeries(), scanner.labelBytes()}; };
    for (;;) {
      auto r = next();
      if (!r) return waitFailed(kIterating, r.error());
      if (!r.value()) return broken(kIterating, connectionError(pg_));
      const PGresult* res = r.value().get();
      const auto status = PQresultStatus(res);
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        const int n = PQntuples(res);
        if (n > 0 && !checked) {
          if (auto st = scanner.checkColumns(res); !st) return scanFailed(st.error(), status);
          checked = true;
        }
        for (int i = 0; i < n; ++i) {
          LumrinRow& row = rows.emplace_back();
          if (auto st = scanner.scan(res, i, row); !st) return scanFailed(st.error(), status);
        }
        if (status == PGRES_TUPLES_OK) break;
        if (admit_ && (rows.size() >= admitAtRows || scanner.labelBytes() >= admitAtLabelBytes)) {
          // Refused with more of the result on its way: the pool lets the
          // server finish (its rest is dropped) before the connection is
          // used again.
          if (auto refusal = (*admit_)(volume())) {
            conn_.markAbandoned();
            return ReadOutcome::refused(std::move(*refusal));
          }
          admitAtRows = rows.size() + kAdmitEveryRows;
          admitAtLabelBytes = scanner.labelBytes() + kAdmitEveryLabelBytes;
        }
        continue;
      }
      if (status == PGRES_FATAL_ERROR) {
        if (!serverError(res, pg_)) return broken(kIterating, connectionError(pg_));
        Error failed = resultError(res);
        if (auto end = next(); !end || end.value()) {
          return end ? broken(kIterating, unexpected(end.value().get())) : waitFailed(kIterating, end.error());
        }
        if (auto st = skipToSync(); !st) return waitFailed(kIterating, st.error());
        return wrap(kIterating, failed);
      }
      return broken(kIterating, unexpected(res));
    }
    if (auto end = next(); !end || end.value()) {
      return end ? broken(kIterating, unexpected(end.value().get())) : waitFailed(kIterating, end.error());
    }
    if (auto st = skipToSync(); !st) return waitFailed(kIterating, st.error());
    if (admit_) {
      if (auto refusal = (*admit_)(volume())) return ReadOutcome::refused(std::move(*refusal));
    }
    return outcome;
  }

  // A row that failed to scan: with the rest of the result still on its
  // way, the pool lets the server finish before the connection is used
  // again.
  Error scanFailed(const Error& e, ExecStatusType status) {
    if (status != PGRES_TUPLES_OK) conn_.markAbandoned();
    return wrap(kScanning, e);
  }

  // Reads what remains up to the Sync's answer.
  Status skipToSync() {
    for (;;) {
      auto r = next();
      if (!r) return r.error();
      if (!r.value()) {
        if (PQstatus(pg_) != CONNECTION_OK) return connectionError(pg_);
        continue;
      }
      if (PQresultStatus(r.value().get()) == PGRES_PIPELINE_SYNC) return Status::ok();
    }
  }

  static Error unexpected(const PGresult* r) {
    if (!r) return Error("unexpected end of results");
    return Error(std::string("unexpected result: ") + PQresStatus(PQresultStatus(r)));
  }

  Connection& conn_;
  PGconn* pg_;
  const Context& ctx_;
  const ReadAdmit* admit_;
};

}  // namespace

Result<ReadOutcome> runSelect(Connection& conn, const Context& ctx, const std::string& stmt, const ReadAdmit* admit) {
  return SelectRun(conn, ctx, admit).run(stmt);
}

Result<ReadOutcome> read(Pool& readPool, Clock::duration readTimeout, const Context& ctx,
                         const LumrinReadRequest& req) {
  // A read refused before it begins takes no connection.
  if (req.admit) {
    if (auto refusal = req.admit(ReadVolume{})) return ReadOutcome::refused(std::move(*refusal));
  }
  const Context rctx = ctx.withTimeout(readTimeout);
  auto lease = readPool.acquire(rctx);
  if (!lease) return wrap(kExecuting, lease.error());
  // A connection marked broken is destroyed when the lease goes; any other
  // goes back to the pool.
  return runSelect(*lease.value(), rctx, req.stmt, &req.admit);
}

}  // namespace lpa::lumrin
