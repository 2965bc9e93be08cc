// The TCP listener of the HTTP server: binds an address, accepts on the
// calling thread and serves every connection on a thread of its own, with
// no limit on their number and no time-outs.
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

  // Accepts and serves until accepting fails for good or stop() is called;
  // returns why it ended. Transient accept failures (out of descriptors,
  // aborted handshakes) are retried.
  Status serve(Handler handler);

  // Ends serve() and shuts every open connection down; safe from any
  // thread. The destructor stops and waits for the connection threads.
  void stop();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Listens on `address` and serves `handler` until the listener fails.
Status listenAndServe(std::string_view address, Handler handler);

}  // namespace lpa::http
