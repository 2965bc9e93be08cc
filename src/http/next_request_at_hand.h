// The worker's look for a connection's next request, right after it has
// answered one: a worker is awake already, so when the next request is here
// at once (a scrape or a write right behind the last), the worker reads and
// serves it itself instead of handing the connection back to its I/O thread
// and waking another worker for it.
//
// Ownership: used only by the worker that holds the connection's turn
// (between the handler's answer and the post back to the I/O thread). It
// reads the socket with non-blocking reads and waits for it with ppoll; the
// descriptor stays in its I/O thread's reactor, where no asynchronous
// operation is pending on it meanwhile, so the reactor takes no note of it.
// It works on the connection's RequestInput and nothing else of it.
#pragma once

#include <atomic>
#include <memory>

#include "http/connection_policy.h"
#include "http/received_request.h"
#include "http/request_gate.h"
#include "http/request_input.h"
#include "http/response_writer.h"
#include "http/transport.h"

namespace lpa::http {

struct ServeContext;

class NextRequestAtHand {
 public:
  // `policy`: the connection's (null: none); `stopping`: set when the
  // connection is stopped.
  NextRequestAtHand(RequestInput& input, Transport& io, const ServeContext& ctx, const ConnectionPolicy* policy,
                    const std::atomic<bool>& stopping)
      : in_(input), io_(io), ctx_(ctx), policy_(policy), stopping_(stopping) {}

  struct Found {
    // The next request, whole: the worker serves it.
    std::shared_ptr<ReceivedRequest> request;
    ResponseSettings settings;  // its answer's
    // Its header is in the parser and its body begun: the I/O thread reads
    // the rest, under the body's limits.
    bool bodyPending = false;
  };
  // The connection's next request, when it is here already, whole in the
  // bytes at hand, and announces a body within the body limit whose first
  // step of budget is free now; the body is then read here while its bytes
  // are at hand. Anything else (nothing yet, a partial or malformed header,
  // a chunked body, 100-continue, a body over the limit, a request the
  // gate does not pass at a glance) is left in the read buffer for the I/O
  // thread, which reads it with every limit and time-out: no request then.
  // `gate`: the connection's gate, or null.
  Found look(int fd, const RequestGate* gate);

 private:
  bool readBody(int fd);

  RequestInput& in_;
  Transport& io_;
  const ServeContext& ctx_;
  const ConnectionPolicy* policy_;
  const std::atomic<bool>& stopping_;
};

}  // namespace lpa::http
