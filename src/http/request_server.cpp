#include "http/request_server.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "http/connection.h"
#include "http/diagnostics.h"
#include "http/next_request_at_hand.h"

namespace lpa::http {

namespace asio = boost::asio;

Status RequestServer::serve(std::shared_ptr<ReceivedRequest>& request, const ResponseSettings& settings) {
  if (servesInline(*request)) {
    serveInline(std::move(request), settings);
    return Status::ok();
  }
  return c_.ctx_->workers->submit([self = c_.self(), request, settings](WorkerState* state) mutable {
    self->server_.serveOnWorker(std::move(request), settings, state);
  });
}

void RequestServer::serveOnWorker(std::shared_ptr<ReceivedRequest> request, ResponseSettings settings,
                                  WorkerState* state) {
  std::unique_ptr<ResponseScratch> own;
  auto* scratch = dynamic_cast<ResponseScratch*>(state);
  if (scratch == nullptr) scratch = (own = std::make_unique<ResponseScratch>()).get();
  Connection& c = c_;
  NextRequestAtHand next(c.reader_.input(), c.io_, *c.ctx_, c.policy_.get(), c.stopping_);
  bool keep = true;
  bool bodyPending = false;
  while (request) {
    ConnectionResponseWriter response(c.output_, *scratch, settings);
    runHandler(response, *request);
    keep = response.keepAlive() && !request->broken() && !c.stopping_ && !c.ctx_->draining;
    // A connection whose requests the I/O thread now serves itself (the
    // routes that never block, with enough connections open) goes back to
    // it: its next request most likely is another such.
    const bool inlineNext = servesInline(*request);
    request.reset();  // the body goes before the connection waits again
    c.reader_.input().budget.release();
    // Awake already: this thread serves the connection's next request if
    // it comes at once, unless other requests wait for a worker that the
    // pool cannot add. (A request that waits only for a worker being
    // woken or started is no reason to let go: each connection let go
    // comes back through the I/O thread and queues a task of its own.)
    if (keep && !inlineNext && !c.ctx_->workers->saturated()) {
      auto found = next.look(c.fd_, c.reader_.gate());
      request = std::move(found.request);
      settings = found.settings;
      bodyPending = found.bodyPending;
    }
  }
  auto self = c.self();
  auto exec = c.socket_.get_executor();
  asio::post(exec, [self = std::move(self), keep, bodyPending] { self->afterResponse(keep, bodyPending); });
}

bool RequestServer::servesInline(const ReceivedRequest& request) const {
  const auto& s = c_.ctx_->settings;
  return !request.broken() && s.runsInline && s.runsInline(request.path()) &&
         c_.ctx_->table.open() >= kInlineMinConnections;
}

// Runs the handler here on the I/O thread. The answer goes out without
// waiting for the client; what it does not take at once is sent
// asynchronously, within the stall time-out.
void RequestServer::serveInline(std::shared_ptr<ReceivedRequest> request, const ResponseSettings& rs) {
  ResponseSettings settings = rs;
  settings.neverWait = true;
  bool keep = true;
  std::string unsent;
  {
    std::optional<ResponseScratch> own;
    ResponseScratch& scratch = c_.ioScratch_ != nullptr ? *c_.ioScratch_ : own.emplace();
    ConnectionResponseWriter response(c_.output_, scratch, settings);
    runHandler(response, *request);
    keep = response.keepAlive() && !c_.stopping_ && !c_.ctx_->draining;
    unsent = response.takeUnsent();
  }
  request.reset();
  c_.reader_.input().budget.release();
  if (unsent.empty()) return c_.afterResponse(keep);
  c_.arm(c_.ctx_->settings.writeStallTimeout);
  c_.output_.sendRest(std::move(unsent), [self = c_.self(), keep](const boost::system::error_code& ec) {
    if (self->phase_ == Connection::Phase::closed) return;
    self->disarm();
    if (ec) return self->close();
    self->afterResponse(keep);
  });
}

void RequestServer::runHandler(ConnectionResponseWriter& response, Request& request) {
  try {
    (*c_.ctx_->handler)(response, request);
  } catch (const std::exception& e) {
    writeDiagnostic(std::string("handler failed: ") + e.what());
    if (!response.headerWritten()) response.writeHeader(500);
    response.closeAfter();
  } catch (...) {
    writeDiagnostic("handler failed");
    if (!response.headerWritten()) response.writeHeader(500);
    response.closeAfter();
  }
  response.finish();
}

}  // namespace lpa::http
