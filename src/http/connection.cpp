/*
 * Moves one connection through its phases: start() posts the handshake or the first read,
 * dispatch() hands a complete request to the server, and afterResponse() goes on to the next
 * request or to the lingering close. Calls from other threads post to the socket's executor and
 * look at phase_ there, because while it is `handling` the turn may be a worker's and the socket
 * must not be closed under it. Time-outs cancel the socket's operations instead of closing it,
 * which leaves the outcome to the handler of the operation cut short.
 */
#include "http/connection.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <utility>

#include "http/diagnostics.h"
#include "http/received_request.h"

namespace lpa::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A broken body rules out keep-alive, since its unread rest would be taken for the next request.
// `closing` and `extraHeaders` are pointers into ctx and policy, so both must outlive the answer;
// through the first, a drain that begins after this call is still seen.
ResponseSettings responseSettingsFor(const RequestParser& parser, bool broken, const ServeContext& ctx,
                                     const ConnectionPolicy* policy) {
  ResponseSettings rs;
  rs.head = parser.method() == bhttp::verb::head;
  rs.version = parser.version();
  rs.keepAlive = parser.keep_alive() && !broken;
  rs.bufferSize = ctx.settings.responseBufferSize;
  rs.writeStallTimeout = ctx.settings.writeStallTimeout;
  rs.closing = &ctx.draining;
  if (policy != nullptr) rs.extraHeaders = &policy->responseHeaders();
  return rs;
}

// socket_ is declared first because fd_, io_, output_ and the timer are all made from it.
Connection::Connection(tcp::socket socket, std::shared_ptr<ServeContext> ctx,
                       std::shared_ptr<const ConnectionPolicy> policy, ResponseScratch* ioScratch)
    : socket_(std::move(socket)),
      policy_(std::move(policy)),
      ctx_(std::move(ctx)),
      fd_(socket_.native_handle()),
      io_(socket_),
      output_(socket_),
      ioScratch_(ioScratch),
      deadline_(socket_.get_executor()),
      handshake_(*this),
      reader_(*this),
      server_(*this),
      linger_(*this) {}

// close() has usually done this already; here it covers a connection destroyed without being
// closed.
Connection::~Connection() { ctx_->table.remove(*this); }

// Needs a shared_ptr to exist already (shared_from_this), so it cannot be part of the constructor.
// The first step is posted, not called, so that it runs on the socket's executor whichever thread
// calls start().
void Connection::start() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  // The worker's reads between two requests never wait (NextRequestAtHand).
  socket_.non_blocking(true, ignored);
  if (ctx_->settings.gateFor) reader_.setGate(ctx_->settings.gateFor(policy_));
  ctx_->table.add(shared_from_this());
  if (policy_ != nullptr && policy_->tlsContext() != nullptr) {
    auto made = TlsSession::make(*policy_->tlsContext());
    if (made) {
      tls_ = std::move(*made);
      boost::system::error_code ec;
      auto peer = socket_.remote_endpoint(ec);
      if (!ec) tls_->peer = peer.address().to_string() + ":" + std::to_string(peer.port());
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->handshake_.begin(); });
      return;
    }
    writeDiagnostic("cannot begin TLS: " + made.error().message);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    return;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void Connection::evict() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::handling) self->close();
  });
}

void Connection::stop() {
  // Set before the shutdown: a worker whose write is cut short comes back through afterResponse(),
  // which must find the flag and end the connection.
  stopping_ = true;
  // Wakes whatever waits on the socket, a worker's write included.
  ::shutdown(fd_, SHUT_RDWR);
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::handling) self->close();
  });
}

void Connection::drain() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::idle) return;  // it ends after its request (awaitRequest)
    // The idle read ends: with the bytes of a request that has come
    // meanwhile, served then, else aborted (the reader closes).
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::arm(std::chrono::milliseconds after) { armAt(std::chrono::steady_clock::now() + after); }

// Each arming takes a new generation, since a handler already queued when the timer is moved or
// cancelled still runs without an error. Armed as 5 and then disarmed (6), such a handler finds 5
// != 6 and does nothing.
void Connection::armAt(std::chrono::steady_clock::time_point at) {
  uint64_t gen = ++timerGen_;
  timedOut_ = false;
  deadline_.expires_at(at);
  deadline_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (ec || gen != self->timerGen_ || self->phase_ == Phase::closed) return;
    // Set before the cancel, so the aborted operation's handler can tell a time-out from another
    // abort.
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::disarm() {
  ++timerGen_;
  deadline_.cancel();
}

void Connection::listReceiving() {
  listedReceiving_ = true;
  ctx_->table.markReceiving(shared_from_this());
}

bool Connection::leaveReceiving() {
  // The flag is cleared first, so the table is asked once per listing; a connection that was not
  // listed gets true without asking.
  return !std::exchange(listedReceiving_, false) || ctx_->table.leaveReceiving(*this);
}

void Connection::dispatch(std::optional<Error> bodyError) {
  // The timer goes before the turn does: a late expiry would cancel the socket's operations during
  // the handling.
  disarm();
  // Taken for closing meanwhile (descriptor pressure): it goes unserved.
  if (!leaveReceiving()) return close();
  phase_ = Phase::handling;
  RequestInput& in = reader_.input();
  // Read off the parser before the request is made from it and the parser is dropped.
  ResponseSettings rs = responseSettingsFor(*in.parser, bodyError.has_value(), *ctx_, policy_.get());
  auto request = std::make_shared<ReceivedRequest>(*in.parser, std::move(bodyError));
  in.parser.reset();
  if (Status taken = server_.serve(request, rs); !taken) {
    writeDiagnostic("cannot run request: " + taken.error().message);
    // The parser is gone by now, so reject() will not report this request; it is told here
    // instead.
    reportRefused(request->target(), 503);
    reject(503, "Service Unavailable: no worker thread could take the request; retry later");
  }
}

void Connection::afterResponse(bool keepAlive, bool resume) {
  if (phase_ == Phase::closed) return;  // close() gave the budget back
  BodyReservation& budget = reader_.input().budget;
  if (!keepAlive || stopping_) {
    // The body's bytes stay reserved while the handler runs and are given back only once its
    // answer is out.
    budget.release();
    return linger_.begin();
  }
  // A request begun by the worker is read and answered, also while
  // draining (its answer then ends the connection).
  if (resume) return reader_.resumeBody();
  budget.release();
  if (ctx_->draining) return linger_.begin();
  awaitRequest();
}

void Connection::reportRefused(std::string_view target, int status) {
  if (!target.empty() && ctx_->settings.onRefused) ctx_->settings.onRefused(target, status);
}

// The body repeats the status: reject(503, "Busy") sends "503 Busy" with Content-Length 8.
// release() gives back held bytes only, so a wait for budget must be over before this is called.
void Connection::reject(int status, std::string_view text) {
  RequestInput& in = reader_.input();
  if (in.parser) reportRefused(in.parser->target(), status);
  in.budget.release();
  phase_ = Phase::closing;
  std::string body = std::to_string(status) + " " + std::string(text);
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  sendAndClose("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
}

void Connection::sendAndClose(std::string msg) {
  // A peer that stops reading is cut by this timer: the send then ends with an error and the
  // connection closes without lingering.
  arm(ctx_->settings.writeStallTimeout);
  output_.send(std::move(msg), ConnectionOutput::Bytes::plain,
               [self = shared_from_this()](const boost::system::error_code& ec) {
                 if (self->phase_ == Phase::closed) return;
                 if (ec) return self->close();
                 self->linger_.begin();
               });
}

// May be called repeatedly; the first call does the work. phase_ changes first, so handlers still
// queued find `closed` and leave the connection alone.
void Connection::close() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  disarm();
  RequestInput& in = reader_.input();
  // abandon(), not release(): the request may still be waiting in line for budget, or have a grant
  // on its way.
  in.budget.abandon();
  in.parser.reset();
  // The descriptor leaves the table before it is closed, so stop() never
  // shuts down a reused number.
  ctx_->table.remove(*this);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace lpa::http
