#include "lumrin/cancel.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/thread_pool.h"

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

struct CancelOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool sent = false;
  std::string error;
};

bool running(PGconn* conn) {
  return conn && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_ACTIVE;
}

}  // namespace

Status cancelRunning(PGconn* conn, Clock::duration limit) {
  if (!running(conn)) return Status::ok();
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn), [](PGcancel* c) {
    if (c) PQfreeCancel(c);
  });
  if (!cancel) return Error("error cancelling query: no cancel key for the connection");
  auto out = std::make_shared<CancelOutcome>();
  Status started = cancelPool().submit([cancel, out] {
    char buf[256] = {};
    const bool sent = PQcancel(cancel.get(), buf, sizeof buf) == 1;
    {
      std::lock_guard lk(out->mu);
      out->done = true;
      out->sent = sent;
      out->error = buf;
    }
    out->cv.notify_all();
  });
  if (!started) return wrap("error cancelling query", started.error());
  std::unique_lock lk(out->mu);
  if (!out->cv.wait_for(lk, limit, [&] { return out->done; })) {
    return Error("error cancelling query: no answer from the server in time");
  }
  if (!out->sent) return Error("error cancelling query: " + out->error);
  return Status::ok();
}

void finishConnection(PGconn* conn) noexcept {
  if (!conn) return;
  try {
    if (auto st = cancelRunning(conn); !st) {
      logger().warn("Failed to cancel the query of a connection given up", {{"err", st.error()}});
    }
  } catch (...) {
  }
  PQfinish(conn);
}

}  // namespace lpa::lumrin
