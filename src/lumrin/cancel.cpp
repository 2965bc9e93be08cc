#include "lumrin/cancel.h"

#include <utility>

#include "common/log.h"
#include "lumrin/blocking_call.h"

namespace lpa::lumrin {

namespace {

using CancelPtr = std::shared_ptr<PGcancel>;

CancelPtr cancelKey(PGconn* conn) {
  return CancelPtr(PQgetCancel(conn), [](PGcancel* c) {
    if (c) PQfreeCancel(c);
  });
}

// What the client library said: sent, or why not.
using Outcome = std::pair<bool, std::string>;

Outcome sendRequest(PGcancel* cancel) {
  char buf[256] = {};
  const bool sent = PQcancel(cancel, buf, sizeof buf) == 1;
  return Outcome{sent, buf};
}

constexpr const char* kNoKey = "error cancelling query: no cancel key for the connection";

}  // namespace

bool runningCommand(PGconn* conn) {
  return conn && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_ACTIVE;
}

Status cancelRunning(const std::shared_ptr<ThreadPool>& cancels, PGconn* conn, Clock::duration limit) {
  if (!runningCommand(conn)) return Status::ok();
  CancelPtr cancel = cancelKey(conn);
  if (!cancel) return Error(kNoKey);
  auto out = callWithin<Outcome>(*cancels, Context::background().withTimeout(limit),
                                 [cancel, keep = cancels] { return sendRequest(cancel.get()); });
  if (!out) {
    if (out.error().message == kDeadlineExceeded) {
      return Error("error cancelling query: no answer from the server in time");
    }
    return wrap("error cancelling query", out.error());
  }
  if (!out->first) return Error("error cancelling query: " + out->second);
  return Status::ok();
}

std::shared_ptr<CancelRequest> startCancel(const std::shared_ptr<ThreadPool>& cancels, PGconn* conn,
                                           std::function<void()> ended) {
  if (!runningCommand(conn)) return nullptr;
  auto req = std::make_shared<CancelRequest>();
  auto fail = [&req](std::string why) {
    req->error = std::move(why);
    req->state.store(CancelRequest::failed);
    return req;
  };
  CancelPtr cancel = cancelKey(conn);
  if (!cancel) return fail(kNoKey);
  if (!cancels) return fail("error cancelling query: no thread for the request");
  Status st = cancels->submit([cancel, req, ended = std::move(ended), keep = cancels] {
    Outcome o = sendRequest(cancel.get());
    if (o.first) {
      req->state.store(CancelRequest::sent);
    } else {
      req->error = "error cancelling query: " + o.second;
      req->state.store(CancelRequest::failed);
    }
    if (ended) ended();
  });
  if (!st) return fail(wrap("error cancelling query", st.error()).message);
  return req;
}

void logCancelFailure(const Error& e) {
  logger().warn("Failed to cancel the query of a connection given up", {{"err", e}});
}

void finishConnection(PGconn* conn, const std::shared_ptr<ThreadPool>& cancels) noexcept {
  if (!conn) return;
  if (cancels) {
    try {
      if (auto st = cancelRunning(cancels, conn); !st) logCancelFailure(st.error());
    } catch (...) {
    }
  }
  PQfinish(conn);
}

}  // namespace lpa::lumrin
