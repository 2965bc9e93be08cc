// The serving of a connection's complete request: on the I/O thread that
// read it, for the routes that never block (runsInline) while at least
// kInlineMinConnections connections are open, else on a worker; the
// handler runs there, an exception it throws is caught and answered 500
// (the connection then ends), and its answer is written through the
// connection's output. A worker that has answered looks for the
// connection's next request at hand (NextRequestAtHand) and serves it too,
// before it hands the connection back to the I/O thread.
//
// Ownership: the request and the answer's settings are the turn-holder's:
// the I/O thread's while it serves inline, the worker's from the submit
// until the post back to the executor (Connection::afterResponse). The
// response buffers are those of the thread that writes (ResponseScratch).
#pragma once

#include <memory>

#include "common/thread_pool.h"
#include "http/received_request.h"
#include "http/response_writer.h"

namespace lpa::http {

class Connection;

class RequestServer {
 public:
  explicit RequestServer(Connection& c) : c_(c) {}

  // Serves `request` (from the reader's parser) with the answer's
  // `settings`; an error when no worker could take it (nothing done then).
  Status serve(std::shared_ptr<ReceivedRequest>& request, const ResponseSettings& settings);

 private:
  bool servesInline(const ReceivedRequest& request) const;
  void serveInline(std::shared_ptr<ReceivedRequest> request, const ResponseSettings& settings);
  // On a worker: `request`, then the next ones at hand.
  void serveOnWorker(std::shared_ptr<ReceivedRequest> request, ResponseSettings settings, WorkerState* state);
  void runHandler(ConnectionResponseWriter& response, Request& request);

  Connection& c_;
};

}  // namespace lpa::http
