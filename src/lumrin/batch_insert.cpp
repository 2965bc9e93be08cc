#include "lumrin/batch_insert.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "lumrin/pg_io.h"
#include "lumrin/pipelined_exchange.h"
#include "lumrin/setup.h"
#include "lumrin/socket_wait.h"
#include "lumrin/write_params.h"

namespace lpa::lumrin {

constexpr const char* kBatchPrefix = "error closing write batch";

namespace {

// Rows queued between two flushes of the send buffer (the client library
// sends on its own every 64 KiB): keeps the buffer bounded and lets the
// answers that arrive meanwhile be taken in.
constexpr size_t kRowsPerFlush = 512;
// Rows encoded ahead of sending at a time.
constexpr size_t kRowsPerEncode = 256;

// Holds back partial segments while a batch is being written, so that the
// many small writes of the client library leave as few full-sized segments
// (each of which costs a delivery and a wake-up at the other end). Nothing
// changes in the bytes sent. Without TCP (a Unix socket) it does nothing.
class CorkScope {
 public:
  explicit CorkScope(int fd) : fd_(fd) { corked_ = fd_ >= 0 && set(1); }
  CorkScope(const CorkScope&) = delete;
  CorkScope& operator=(const CorkScope&) = delete;
  ~CorkScope() { release(); }

  // Sends what is held back at once.
  void release() {
    if (corked_) set(0);
    corked_ = false;
  }

 private:
  bool set(int on) { return ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0; }

  int fd_;
  bool corked_ = false;
};

// One batch on one connection; any failure but a database error leaves the
// connection marked broken, or abandoned when given up with the whole batch
// sent.
class BatchRun {
 public:
  BatchRun(Connection& conn, const Context& ctx) : conn_(conn), pg_(conn.pg()), ctx_(ctx) {}

  Status run(WriteBatchParams& params) {
    if (PQstatus(pg_) != CONNECTION_OK) return broken(connectionError(pg_));
    if (auto e = ctx_.err()) return Error(std::string(kBatchPrefix) + ": timeout: " + e->message);
    std::optional<CorkScope> cork;
    return pipelinedExchange<Status>(
        conn_, ExchangeWords{kBatchPrefix, kBatchPrefix},
        [&] {
          cork.emplace(PQsocket(pg_));
          return sendRows(params);
        },
        [&] { return flush(); },
        [&] {
          cork.reset();
          return readResults();
        });
  }

 private:
  // Queues one execution of the insert per row.
  Status sendRows(WriteBatchParams& params) {
    const char* values[kWriteParams];
    int lengths[kWriteParams];
    const size_t n = params.rows();
    for (size_t i = 0; i < n; ++i) {
      if (i == params.encoded()) {
        // Rows are encoded a chunk ahead of sending, so the server starts
        // on the first rows while later ones are still being encoded.
        if (auto st = params.encodeUpTo(i + kRowsPerEncode); !st) {
          // Rows already queued: the connection cannot be given back.
          return i > 0 ? broken(st.error()) : wrap(kBatchPrefix, st.error());
        }
      }
      params.row(i, values, lengths);
      if (PQsendQueryPrepared(pg_, kWriteStatementName, kWriteParams, values, lengths, params.formats(), 0) != 1) {
        return broken(connectionError(pg_));
      }
      if ((i + 1) % kRowsPerFlush == 0) {
        if (auto st = flush(); !st) return st;
      }
    }
    return Status::ok();
  }

  Error broken(const Error& e) {
    conn_.markBroken();
    return wrap(kBatchPrefix, e);
  }
  Error timeout(const Error& ctxErr) {
    conn_.markBroken();
    return Error(std::string(kBatchPrefix) + ": timeout: " + ctxErr.message);
  }

  // Writes out everything queued. While the socket does not take more, the
  // answers that have arrived are read in, so that the server never blocks
  // on its output while this side blocks on its own.
  Status flush() {
    auto st = flushOutput(pg_, ctx_);
    if (!st) return waitFailed(st.error());
    return st;
  }

  Error waitFailed(const Error& e) {
    if (ctx_.err()) return timeout(e);
    return broken(e);
  }

  // Reads the answers in batch order up to the Sync's. The first failure is
  // kept; the executions that the server skipped after it are passed over.
  // A batch given up while its answers are on their way (its deadline, its
  // caller gone) leaves the connection abandoned: the server may still be
  // inserting, and the pool lets it finish.
  Status readResults() {
    std::optional<Error> first;
    bool lastWasNull = false;
    for (;;) {
      while (PQisBusy(pg_)) {
        auto w = waitSocket(PQsocket(pg_), Want::read, ctx_);
        if (!w) {
          if (!ctx_.err()) return broken(w.error());
          conn_.markAbandoned();
          return Error(std::string(kBatchPrefix) + ": timeout: " + w.error().message);
        }
        if (PQconsumeInput(pg_) != 1) return broken(connectionError(pg_));
      }
      PGresultPtr r(PQgetResult(pg_));
      if (!r) {
        // A null ends each execution's results; two in a row mean that
        // nothing more will come.
        if (PQstatus(pg_) != CONNECTION_OK || lastWasNull) return broken(connectionError(pg_));
        lastWasNull = true;
        continue;
      }
      lastWasNull = false;
      switch (PQresultStatus(r.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        case PGRES_PIPELINE_SYNC:
          if (first) return wrap(kBatchPrefix, *first);
          return Status::ok();
        case PGRES_FATAL_ERROR:
          if (PQstatus(pg_) != CONNECTION_OK || !PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) {
            // Lost connection or a client-side failure: no Sync will come.
            return broken(first ? *first : resultError(r.get()));
          }
          if (isFatal(r.get())) {
            // The server ends the session: a verdict on the connection, not
            // on the rows, so its SQLSTATE does not travel on.
            return broken(Error(resultError(r.get()).message));
          }
          if (!first) first = resultError(r.get());
          break;
        default:
          if (!first) first = Error(std::string("unexpected result: ") + PQresStatus(PQresultStatus(r.get())));
      }
    }
  }

  static bool isFatal(const PGresult* r) {
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    return sev && (std::string_view(sev) == "FATAL" || std::string_view(sev) == "PANIC");
  }

  Connection& conn_;
  PGconn* pg_;
  const Context& ctx_;
};

}  // namespace

Status sendBatch(Connection& conn, const Context& ctx, const LumrinWriteRequest& req) {
  // The encoding buffers stay with the connection between batches; beyond
  // a few MiB they are given back.
  constexpr size_t kKeepBytes = 4u << 20;
  WriteBatchParams& params = conn.writeParams();
  struct Reset {
    WriteBatchParams& p;
    ~Reset() { p.reset(kKeepBytes); }
  } reset{params};
  if (auto st = params.start(conn.writeParamTypes(), req); !st) return wrap(kBatchPrefix, st.error());
  // When an argument may not fit its parameter's type, every row is
  // encoded before anything is sent, so that such a batch leaves the
  // connection untouched; otherwise encoding goes along with sending.
  if (!params.infallible()) {
    if (auto st = params.encodeUpTo(req.rows.size()); !st) return wrap(kBatchPrefix, st.error());
  }
  return BatchRun(conn, ctx).run(params);
}

Status write(Pool& writePool, Clock::duration writeTimeout, const Context& ctx, const LumrinWriteRequest& req) {
  const Context wctx = ctx.withTimeout(writeTimeout);
  auto lease = writePool.acquire(wctx);
  // A connection that could not be made or set up says nothing about the
  // rows: only the errors of the batch itself carry their SQLSTATE on (a
  // bad setting may fail the set-up with a data exception, 22023).
  if (!lease) return Error(wrap(kBatchPrefix, lease.error()).message);
  // A connection marked broken by the batch is destroyed when the lease
  // goes; any other goes back to the pool.
  return sendBatch(*lease.value(), wctx, req);
}

}  // namespace lpa::lumrin
