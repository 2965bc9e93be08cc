/*
 * Stops a command still running on the server before its connection is closed. finishConnection
 * calls cancelRunning, which takes a cancel key from the connection and sends the request from a
 * helper thread, waiting no longer than a limit. A failed cancel is logged and does not prevent
 * the close.
 */
#include "lumrin/cancel.h"

#include <memory>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/thread_pool.h"
#include "lumrin/blocking_call.h"

namespace lpa::lumrin {

namespace {

ThreadPool& cancelPool() {
  // Never destroyed: an abandoned cancel may still wait at exit.
  static ThreadPool* const pool = new ThreadPool({.maxThreads = static_cast<size_t>(kMaxCancelsInFlight),
                                                  .idleTime = std::chrono::seconds(10),
                                                  .maxQueued = 0,
                                                  .name = "db-cancel"});
  return *pool;
}

// A transaction left open with no command in progress is PQTRANS_INTRANS, so it does not count as
// running.
bool running(PGconn* conn) {
  return conn && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_ACTIVE;
}

}  // namespace

Status cancelRunning(PGconn* conn, Clock::duration limit) {
  if (!running(conn)) return Status::ok();
  // Shared with the helper, which may still be inside PQcancel after a time-out; the last owner
  // frees the key. PQcancel does not touch `conn`, so that can be closed meanwhile.
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn), [](PGcancel* c) {
    if (c) PQfreeCancel(c);
  });
  if (!cancel) return Error("error cancelling query: no cancel key for the connection");
  // What the client library said: sent, or why not.
  using Outcome = std::pair<bool, std::string>;
  auto out = callWithin<Outcome>(cancelPool(), Context::background().withTimeout(limit), [cancel] {
    char buf[256] = {};
    const bool sent = PQcancel(cancel.get(), buf, sizeof buf) == 1;
    return Outcome{sent, buf};
  });
  if (!out) {
    if (out.error().message == kDeadlineExceeded) {
      return Error("error cancelling query: no answer from the server in time");
    }
    return wrap("error cancelling query", out.error());
  }
  if (!out->first) return Error("error cancelling query: " + out->second);
  return Status::ok();
}

void finishConnection(PGconn* conn) noexcept {
  if (!conn) return;
  // An exception leaving a noexcept function would end the process, and PQfinish must still run.
  try {
    if (auto st = cancelRunning(conn); !st) {
      logger().warn("Failed to cancel the query of a connection given up", {{"err", st.error()}});
    }
  } catch (...) {
  }
  PQfinish(conn);
}

}  // namespace lpa::lumrin
