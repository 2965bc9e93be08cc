// The TCP listener of the HTTP server: binds an address, accepts and reads
// requests asynchronously on a small fixed set of I/O threads, and runs the
// handler of each complete request on a worker (see connection.h). Near the
// descriptor limit, idle connections are closed oldest first, then those
// whose request has been arriving for longest, so that a new client is
// always served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/connection.h"
#include "http/handler.h"

namespace lpa::http {

class Listener {
 public:
  // Binds and listens on `address` (see splitListenAddress). Errors read
  // "listen tcp <address>: <reason>".
  static Result<std::unique_ptr<Listener>> listen(std::string_view address, ConnectionSettings settings = {});

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound (the ephemeral one for port 0).
  uint16_t port() const;

  // Accepts and serves until accepting fails for good or stop() is called,
  // returning why it ended as an error; or until a drain() has ended every
  // connection, returning Status::ok(). Transient accept failures (out of
  // descriptors, aborted handshakes) are retried without spinning.
  Status serve(Handler handler);

  // Ends serve() and every open connection; safe from any thread. The
  // destructor stops and waits for the handlers in progress.
  void stop();

  // Begins a graceful stop; safe from any thread, a second call does nothing.
  // The listening socket is closed at once (another process may bind the
  // port), idle keep-alive connections are closed at once, and every other
  // connection is closed after the response to the request it is reading or
  // serving (that response carries "Connection: close"). serve() then
  // returns Status::ok() once no connection is left. stop() still ends
  // everything at once.
  void drain();

  // Connections open right now (for a stop's progress and tests).
  size_t openConnections() const;

  // Bytes of the request bodies' budget held now (bodies being received).
  uint64_t bodyBudgetInUse() const;

  // Threads that run handlers right now (for tests and diagnostics).
  size_t workerThreads() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Listens on `address` and serves `handler` until the listener fails.
Status listenAndServe(std::string_view address, Handler handler, ConnectionSettings settings = {});

}  // namespace lpa::http
