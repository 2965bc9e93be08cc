// Cancelling the command that a connection runs, with the client library's
// cancel request (a connection of its own to the server), on threads of a
// pool that the caller hands in: the request blocks until the server has
// taken it, so it must never run on a thread that serves anything else.
//
// Closing a connection that may still be running a command: the command is
// cancelled on the server first, so that nothing a caller has given up on
// keeps running in the database after the connection is gone.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_pool.h"

namespace lpa::lumrin {

// How long closing a connection waits for the server to take a cancel
// request.
inline constexpr auto kCancelLimit = std::chrono::seconds(2);
// Cancel requests on their way at once, abandoned ones included: a server
// that takes none must not pile up helper threads without end. Past it, a
// connection is closed without one (and the failure logged).
inline constexpr int kMaxCancelsInFlight = 64;

// True while the connection runs a command (or waits for its results).
bool runningCommand(PGconn* conn);

// Asks the server to cancel the command that `conn` is running, if any,
// and waits until the server has taken the request, at most `limit`. The
// request runs on `cancels`; one that outlasts `limit` is left to end by
// itself (it keeps its pool alive meanwhile). Success when nothing runs.
Status cancelRunning(const std::shared_ptr<ThreadPool>& cancels, PGconn* conn, Clock::duration limit = kCancelLimit);

// A cancel request sent without waiting for it: its outcome, to be looked
// at later (by the reclaimer, which must not block).
struct CancelRequest {
  enum State { pending, sent, failed };
  std::atomic<int> state{pending};
  std::string error;  // set before state turns failed
};

// Starts the cancel of what `conn` runs on `cancels` and returns at once;
// null when nothing runs. A request that cannot start is returned failed.
// `ended` is called on the request's thread once its state is final.
std::shared_ptr<CancelRequest> startCancel(const std::shared_ptr<ThreadPool>& cancels, PGconn* conn,
                                           std::function<void()> ended);

// Logs a cancel that failed, as closing a connection given up does.
void logCancelFailure(const Error& e);

// Cancels what still runs (logging a cancel that failed) on `cancels`,
// then closes. Without a pool for the cancel, closes at once.
void finishConnection(PGconn* conn, const std::shared_ptr<ThreadPool>& cancels) noexcept;

}  // namespace lpa::lumrin
