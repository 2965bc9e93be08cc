// Closing a connection that may still be running a command: the command is
// cancelled on the server first (the cancel request, on a connection of its
// own), so that nothing a caller has given up on keeps running in the
// database after the connection is gone.
#pragma once

#include <libpq-fe.h>

#include <chrono>

#include "common/context.h"
#include "common/error.h"

namespace lpa::lumrin {

// How long closing a connection waits for the server to take a cancel
// request.
inline constexpr auto kCancelLimit = std::chrono::seconds(2);
// Cancel requests on their way at once, abandoned ones included: a server
// that takes none must not pile up helper threads without end. Past it, a
// connection is closed without one (and the failure logged).
inline constexpr int kMaxCancelsInFlight = 64;

// Asks the server to cancel the command that `conn` is running, if any,
// and waits until the server has taken the request, at most `limit`. The
// client library's cancel blocks (it connects, sends and waits for the
// server to close), so it runs on a helper; one that outlasts `limit` is
// left to end by itself. Success when nothing runs.
Status cancelRunning(PGconn* conn, Clock::duration limit = kCancelLimit);

// Cancels what still runs (logging a cancel that failed), then closes.
void finishConnection(PGconn* conn) noexcept;

}  // namespace lpa::lumrin
