#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <utility>

#include "common/log.h"
#include "http/diagnostics.h"
#include "http/response_writer.h"

namespace lpa::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Read buffer room above the header limit, for the bytes that follow a header.
constexpr size_t kBufferSlack = 64 * 1024;
// Room in the read buffer while a body arrives: the size of one socket read.
constexpr size_t kBodyRead = 64 * 1024;
// The first read of a request, made while the connection is idle.
constexpr size_t kIdleRead = 2048;
// An idle connection keeps a read buffer up to this size; a larger one goes.
constexpr size_t kIdleBufferKeep = 16 * 1024;

std::string_view pathOf(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: drop scheme and authority.
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

// On a worker holding the connection: whether the socket has bytes to read
// before `until`. The descriptor stays in its reactor; no asynchronous
// operation waits on it meanwhile, so the reactor takes no note of it.
bool readableBy(int fd, std::chrono::steady_clock::time_point until) {
  auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd p{fd, POLLIN, 0};
  return ::ppoll(&p, 1, &ts, nullptr) > 0;
}

std::optional<std::string_view> authorizationOf(const RequestParser::Fields& fields) {
  const std::string* v = findField(fields, "Authorization");
  if (v == nullptr) return std::nullopt;
  return std::string_view(*v);
}

bool tooLargeHeader(const boost::system::error_code& ec) {
  return ec == bhttp::error::header_limit || ec == beast::error_code(bhttp::error::buffer_overflow);
}

}  // namespace

// A complete request as the handler sees it: the body was read beforehand.
class ReceivedRequest : public Request {
 public:
  ReceivedRequest(RequestParser& parser, std::optional<Error> bodyError)
      : method_(parser.methodString()),
        target_(parser.target()),
        version_(parser.version()),
        fields_(std::move(parser.fields())),
        body_(std::move(parser.body())),
        bodyError_(std::move(bodyError)) {
    path_ = parser.method() == bhttp::verb::connect && !target_.starts_with("/") ? std::string_view() : pathOf(target_);
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override { return path_; }
  unsigned version() const override { return version_; }
  std::optional<std::string_view> header(std::string_view name) const override {
    const std::string* v = findField(fields_, name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(*v);
  }
  Result<std::string> readBody() override {
    if (bodyError_) return *bodyError_;
    return std::move(body_);  // a second call gets the empty rest
  }
  bool broken() const { return bodyError_.has_value(); }

 private:
  std::string method_, target_;
  std::string_view path_;
  unsigned version_;
  RequestParser::Fields fields_;
  std::string body_;
  std::optional<Error> bodyError_;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<ServeContext> ctx,
                       std::shared_ptr<const ConnectionPolicy> policy)
    : socket_(std::move(socket)),
      policy_(std::move(policy)),
      io_(socket_),
      deadline_(socket_.get_executor()),
      budgetTimer_(socket_.get_executor()),
      ctx_(std::move(ctx)),
      fd_(socket_.native_handle()),
      buffer_(ctx_->settings.headerLimit + kBufferSlack),
      pace_(BodyPaceRules{.stallTimeout = ctx_->settings.bodyStallTimeout,
                          .minRate = ctx_->settings.bodyMinRate,
                          .grace = ctx_->settings.bodyRateGrace,
                          .window = ctx_->settings.bodyRateWindow,
                          .deadline = ctx_->settings.bodyDeadline}) {}

Connection::~Connection() {
  // A reservation granted after the last owner let go is given back by the
  // grant itself.
  if (waiter_) (void)ctx_->budget.cancel(waiter_);
  releaseBudget();
  ctx_->table.remove(*this);
}

void Connection::start() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  // The worker's reads between two requests never wait (nextRequestAtHand).
  socket_.non_blocking(true, ignored);
  if (ctx_->settings.gateFor) gate_ = ctx_->settings.gateFor(policy_);
  ctx_->table.add(shared_from_this());
  if (policy_ != nullptr && policy_->tlsContext() != nullptr) {
    auto made = TlsSession::make(*policy_->tlsContext());
    if (made) {
      tls_ = std::move(*made);
      boost::system::error_code ec;
      auto peer = socket_.remote_endpoint(ec);
      if (!ec) tls_->peer = peer.address().to_string() + ":" + std::to_string(peer.port());
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->phase_ == Phase::closed) return;
        // The handshake is bounded as a header is, and may be closed for
        // room as a request being received.
        self->listReceiving();
        self->arm(self->ctx_->settings.headerTimeout);
        self->handshakeStep();
      });
      return;
    }
    writeDiagnostic("cannot begin TLS: " + made.error().message);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    return;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void Connection::handshakeStep() {
  if (phase_ == Phase::closed) return;
  if (stopping_) return close();
  std::string why;
  const TlsSession::Step step = tls_->handshake(why);
  if (step == TlsSession::Step::failed) return handshakeFailed(why);
  auto out = std::make_shared<std::string>();
  tls_->takeOutput(*out);
  if (out->empty()) return step == TlsSession::Step::done ? handshakeDone() : handshakeRead();
  asio::async_write(socket_, asio::buffer(*out),
                    [self = shared_from_this(), out, step](const boost::system::error_code& ec, size_t) {
                      if (self->phase_ == Phase::closed) return;
                      if (ec) return self->handshakeFailed(self->timedOut_ ? "timed out" : ec.message());
                      if (step == TlsSession::Step::done) return self->handshakeDone();
                      self->handshakeRead();
                    });
}

void Connection::handshakeRead() {
  tls_->cipherIn.resize(kIdleRead);
  socket_.async_read_some(asio::buffer(tls_->cipherIn),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            if (self->phase_ == Phase::closed) return;
                            if (ec) return self->handshakeFailed(self->timedOut_ ? "timed out" : ec.message());
                            if (!std::exchange(self->tls_->firstBytesSeen, true) &&
                                looksLikeHttp(std::string_view(self->tls_->cipherIn.data(), n))) {
                              return self->refusePlainHttp();
                            }
                            self->tls_->received(self->tls_->cipherIn.data(), n);
                            self->handshakeStep();
                          });
}

void Connection::handshakeDone() {
  disarm();
  if (std::exchange(listedReceiving_, false) && !ctx_->table.leaveReceiving(*this)) return close();
  io_.useTls(tls_.get());
  awaitRequest();
}

// A failed handshake costs its connection only: told at debug level, with
// the peer's address.
void Connection::handshakeFailed(std::string_view why) {
  logger().debug("TLS handshake error", {{"remote", tls_->peer}, {"err", why}});
  // The alert that tells the peer why, if the socket takes it at once.
  std::string alert;
  tls_->takeOutput(alert);
  if (!alert.empty()) (void)::send(fd_, alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close();
}

// A plain HTTP request to the TLS port: told so in plain HTTP, then closed.
void Connection::refusePlainHttp() {
  static constexpr std::string_view kAnswer =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  phase_ = Phase::closing;
  arm(ctx_->settings.writeStallTimeout);
  asio::async_write(socket_, asio::buffer(kAnswer.data(), kAnswer.size()),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      if (self->phase_ == Phase::closed) return;
                      if (ec) return self->close();
                      self->lingerClose();
                    });
}

void Connection::evict() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::handling) self->close();
  });
}

void Connection::stop() {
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
    // meanwhile, served then, else aborted (onReadable closes).
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::arm(std::chrono::milliseconds after) { armAt(std::chrono::steady_clock::now() + after); }

void Connection::armAt(std::chrono::steady_clock::time_point at) {
  uint64_t gen = ++timerGen_;
  timedOut_ = false;
  deadline_.expires_at(at);
  deadline_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (ec || gen != self->timerGen_ || self->phase_ == Phase::closed) return;
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::disarm() {
  ++timerGen_;
  deadline_.cancel();
}

void Connection::releaseBudget() {
  ctx_->budget.release(heldBudget_);
  heldBudget_ = 0;
}

void Connection::awaitRequest() {
  if (phase_ == Phase::closed) return;
  if (stopping_) return close();
  if (buffer_.size() > 0) return beginRequest();  // the next request is already here
  boost::system::error_code ignored;
  // Draining: a connection with nothing come ends (a new one that has its
  // first bytes is read and served).
  if (ctx_->draining && io_.available() == 0) return close();
  if (buffer_.capacity() > kIdleBufferKeep) {
    buffer_ = beast::flat_buffer(ctx_->settings.headerLimit + kBufferSlack);
  }
  phase_ = Phase::idle;
  ctx_->table.markIdle(shared_from_this());
  // A read, not a wait for readability: it also takes the bytes that came
  // before it was started.
  io_.async_read_some(buffer_.prepare(kIdleRead),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                        self->buffer_.commit(n);
                        self->onReadable(ec);
                      });
}

void Connection::onReadable(const boost::system::error_code& ec) {
  if (phase_ == Phase::closed) return;
  bool stillIdle = ctx_->table.leaveIdle(*this);
  // Draining, an idle connection ends unless a request has begun to come.
  boost::system::error_code ignored;
  const bool arrived = ec == asio::error::operation_aborted && ctx_->draining && io_.available() > 0;
  if ((ec && !arrived) || !stillIdle || stopping_) return close();
  beginRequest();
}

// A parser for the next request, and its body not begun.
void Connection::freshRequest() {
  const auto& s = ctx_->settings;
  parser_.emplace(s.headerLimit, s.fieldLimit, s.bodyLimit);
  continueSent_ = false;
  pace_.reset();
}

void Connection::beginRequest() {
  phase_ = Phase::reading;
  freshRequest();
  if (buffer_.size() > 0) {
    // A header whole in the bytes at hand is taken at once: a request whole
    // here costs no listing among those receiving and no timer.
    boost::system::error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec != bhttp::error::need_more) {
      if (!ec && parser_->is_done()) return headerComplete();
      listReceiving();
      return onHeader(ec);
    }
  }
  listReceiving();
  // The header time-out runs from the request's first byte.
  arm(ctx_->settings.headerTimeout);
  bhttp::async_read_header(
      io_, buffer_, *parser_,
      [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->onHeader(ec); });
}

void Connection::onHeader(const boost::system::error_code& ec) {
  if (phase_ == Phase::closed) return;
  if (ec) {
    if (tooLargeHeader(ec)) return reject(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) {
      return reject(413, "Request Entity Too Large: the body is larger than " +
                             std::to_string(ctx_->settings.bodyLimit) + " bytes");
    }
    if (isParseError(ec)) return reject(400, "Bad Request");
    return close();  // the client left, or the header did not come in time
  }
  headerComplete();
}

// The header is complete: the gate's check, then the body.
void Connection::headerComplete() {
  if (gate_) {
    switch (gate_->quick(authorizationOf(parser_->fields()))) {
      case GateVerdict::pass:
        break;
      case GateVerdict::refuse:
        return refuse();
      case GateVerdict::slow:
        return checkSlowly();
    }
  }
  admitted();
}

// The gate's slow check, on a worker; the connection waits for it with no
// operation pending, and the worker touches nothing of it.
void Connection::checkSlowly() {
  disarm();
  std::optional<std::string> auth;
  if (auto a = authorizationOf(parser_->fields())) auth.emplace(*a);
  auto taken = ctx_->workers->submit([self = shared_from_this(), gate = gate_, auth = std::move(auth)] {
    auto verdict = gate->slow(auth ? std::optional<std::string_view>(*auth) : std::nullopt);
    auto exec = self->socket_.get_executor();
    asio::post(exec, [self, passed = verdict == GateVerdict::pass] { self->afterSlowCheck(passed); });
  });
  if (!taken) {
    writeDiagnostic("cannot run request: " + taken.error().message);
    reject(503, "Service Unavailable: no worker thread could take the request; retry later");
  }
}

void Connection::afterSlowCheck(bool passed) {
  if (phase_ == Phase::closed) return;
  if (stopping_) return close();
  if (!passed) return refuse();
  admitted();
}

// The request may be served: its body is read, then it is handled.
void Connection::admitted() {
  if (parser_->is_done()) return dispatch(std::nullopt);
  parser_->eager(true);  // from here on, parse all the body bytes at hand
  bodyTotal_ = parser_->announcedLength(ctx_->settings.bodyLimit);
  reserveBody(budgetTarget(), &Connection::sendContinue);
}

// What the request should hold before its next read: double what it holds,
// at least the bytes at hand (`have`; by default what the parser and the
// read buffer hold) and a first step more, at most the whole body.
size_t Connection::budgetTarget() const { return budgetTarget(parser_->body().size() + buffer_.size()); }

size_t Connection::budgetTarget(uint64_t have) const {
  uint64_t target = std::max<uint64_t>(2 * heldBudget_, have + kBodyFirstReserve);
  return static_cast<size_t>(std::min<uint64_t>(target, std::max<uint64_t>(bodyTotal_, have)));
}

// Makes sure the request holds `total` bytes of body budget, then goes on
// with `next`; waits for them in line for a bounded time, else answers 503.
void Connection::reserveBody(size_t total, void (Connection::*next)()) {
  total = std::min(total, ctx_->budget.capacity());
  if (heldBudget_ >= total) return (this->*next)();
  size_t more = total - heldBudget_;
  if (ctx_->budget.tryAcquire(more)) {
    heldBudget_ += more;
    return (this->*next)();
  }
  phase_ = Phase::waitingBudget;
  pendingBudget_ = more;
  afterBudget_ = next;
  disarm();
  budgetWaitStart_ = std::chrono::steady_clock::now();
  std::weak_ptr<Connection> weak = shared_from_this();
  auto exec = socket_.get_executor();
  ByteBudget* budget = &ctx_->budget;
  waiter_ = ctx_->budget.enqueue(more, [weak, exec, budget, more] {
    auto self = weak.lock();
    if (!self) {
      budget->release(more);  // the connection is gone: nobody holds them
      return;
    }
    asio::post(exec, [self] { self->onBudgetGranted(); });
  });
  if (!waiter_ || phase_ != Phase::waitingBudget) return;
  budgetTimer_.expires_after(ctx_->settings.budgetWait);
  budgetTimer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& e) { self->onBudgetTimeout(e); });
}

void Connection::onBudgetGranted() {
  if (!waiter_) return;
  waiter_.reset();
  heldBudget_ += pendingBudget_;
  pendingBudget_ = 0;
  budgetTimer_.cancel();
  if (phase_ == Phase::closed) return;
  phase_ = Phase::reading;
  // The time spent waiting here is the server's, not the sender's.
  pace_.paused(std::chrono::steady_clock::now() - budgetWaitStart_);
  (this->*afterBudget_)();
}

void Connection::onBudgetTimeout(const boost::system::error_code& ec) {
  if (ec || !waiter_ || phase_ == Phase::closed) return;
  if (!ctx_->budget.cancel(waiter_)) return;  // granted meanwhile; the grant is on its way
  waiter_.reset();
  pendingBudget_ = 0;
  reject(503, "Service Unavailable: too many request bodies are being received; retry later");
}

void Connection::sendContinue() {
  auto expect = findField(parser_->fields(), "Expect");
  if (continueSent_ || parser_->version() < 11 || expect == nullptr || !beast::iequals(*expect, "100-continue")) {
    return readBody();
  }
  continueSent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  arm(ctx_->settings.writeStallTimeout);
  asio::async_write(io_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      if (self->phase_ == Phase::closed) return;
                      if (ec) return self->close();
                      self->readBody();
                    });
}

// Feeds the body bytes in the read buffer to the parser; `ec` is its
// verdict (wanting more is none).
void Connection::parseBufferedBody(boost::system::error_code& ec) {
  while (buffer_.size() > 0 && !parser_->is_done()) {
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
}

// What the body's budget must grow to before its next read, if it must:
// once what it has comes near what it holds, unless it holds all it may.
std::optional<size_t> Connection::budgetStep() const {
  const uint64_t have = parser_->body().size() + buffer_.size();
  if (holdsAllBudget() || have + kBodyFirstReserve / 2 <= heldBudget_) return std::nullopt;
  return std::min(budgetTarget(), ctx_->budget.capacity());
}

// The most the body's next read may take: one socket read, within the
// budget held unless it holds all it may.
size_t Connection::bodyReadRoom() const {
  if (holdsAllBudget()) return kBodyRead;
  const size_t have = parser_->body().size() + buffer_.size();
  return std::min(kBodyRead, heldBudget_ - have);
}

// Whether the body holds all the budget it may: its whole length, or all of
// the budget.
bool Connection::holdsAllBudget() const {
  return heldBudget_ >= std::min<uint64_t>(bodyTotal_, ctx_->budget.capacity());
}

// Parses the body bytes at hand, then reads more: never more than the
// request holds budget for, and within the body's time limits.
void Connection::readBody() {
  boost::system::error_code ec;
  parseBufferedBody(ec);
  if (ec) return bodyFailed(ec);
  if (parser_->is_done()) return dispatch(std::nullopt);
  if (auto step = budgetStep()) return reserveBody(*step, &Connection::readBody);
  const size_t room = bodyReadRoom();
  armBody();
  io_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](const boost::system::error_code& e, size_t n) {
    self->buffer_.commit(n);
    self->pace_.arrived(n, std::chrono::steady_clock::now());
    self->onBody(e);
  });
}

// The body's time limits (see BodyPace), from here.
void Connection::armBody() {
  auto now = std::chrono::steady_clock::now();
  pace_.start(now);
  auto due = pace_.due(now);
  bodyLimitHit_ = due.limit;
  armAt(due.at);
}

void Connection::onBody(const boost::system::error_code& ec) {
  if (phase_ == Phase::closed) return;
  if (!ec) return readBody();
  if (timedOut_) {
    const auto& s = ctx_->settings;
    std::string why;
    switch (bodyLimitHit_) {
      case BodyPace::Limit::stall:
        why = "no body bytes for " + std::to_string(s.bodyStallTimeout.count()) + " ms";
        break;
      case BodyPace::Limit::rate:
        why = "body bytes arrive slower than " + std::to_string(s.bodyMinRate) + " bytes per second";
        break;
      case BodyPace::Limit::deadline:
        why = "body not complete within " + std::to_string(s.bodyDeadline.count()) + " ms";
        break;
    }
    return dispatch(Error("read request body: " + why));
  }
  if (ec == asio::error::eof) return bodyFailed(bhttp::error::partial_message);
  bodyFailed(ec);
}

void Connection::bodyFailed(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    return reject(413, "Request Entity Too Large: the body is larger than " + std::to_string(ctx_->settings.bodyLimit) +
                           " bytes");
  }
  if (tooLargeHeader(ec)) return reject(431, "Request Header Fields Too Large");
  if (isParseError(ec)) return reject(400, "Bad Request");
  // The client left: the handler learns of it, the connection ends.
  dispatch(Error("read request body: " + ec.message()));
}

void Connection::dispatch(std::optional<Error> bodyError) {
  disarm();
  // Taken for closing meanwhile (descriptor pressure): it goes unserved.
  if (std::exchange(listedReceiving_, false) && !ctx_->table.leaveReceiving(*this)) return close();
  phase_ = Phase::handling;
  ResponseSettings rs = responseSettings(bodyError.has_value());
  auto request = std::make_shared<ReceivedRequest>(*parser_, std::move(bodyError));
  parser_.reset();
  if (servesInline(*request)) return serveInline(std::move(request), rs);
  auto taken = ctx_->workers->submit([self = shared_from_this(), request, rs]() mutable {
    bool keep = true;
    while (request) {
      ConnectionResponseWriter response(self->fd_, rs, self->tls_.get());
      self->runHandler(response, *request);
      keep = response.keepAlive() && !request->broken() && !self->stopping_ && !self->ctx_->draining;
      request.reset();  // the body goes before the connection waits again
      self->releaseBudget();
      // Awake already: this thread serves the connection's next request if
      // it comes at once, unless other requests wait for a worker that the
      // pool cannot add. (A request that waits only for a worker being
      // woken or started is no reason to let go: each connection let go
      // comes back through the I/O thread and queues a task of its own.)
      if (keep && !self->ctx_->workers->saturated()) request = self->nextRequestAtHand(rs);
    }
    auto exec = self->socket_.get_executor();
    asio::post(exec, [self = std::move(self), keep] { self->afterResponse(keep); });
  });
  if (!taken) {
    writeDiagnostic("cannot run request: " + taken.error().message);
    reportRefused(request->target(), 503);
    reject(503, "Service Unavailable: no worker thread could take the request; retry later");
  }
}

bool Connection::servesInline(const ReceivedRequest& request) const {
  const auto& s = ctx_->settings;
  return !request.broken() && s.runsInline && s.runsInline(request.path()) &&
         ctx_->table.open() >= kInlineMinConnections;
}

// Runs the handler here on the I/O thread. The answer goes out without
// waiting for the client; what it does not take at once is sent
// asynchronously, within the stall time-out.
void Connection::serveInline(std::shared_ptr<ReceivedRequest> request, const ResponseSettings& rs) {
  ResponseSettings settings = rs;
  settings.neverWait = true;
  bool keep = true;
  std::string unsent;
  {
    ConnectionResponseWriter response(fd_, settings, tls_.get());
    runHandler(response, *request);
    keep = response.keepAlive() && !stopping_ && !ctx_->draining;
    unsent = response.takeUnsent();
  }
  request.reset();
  releaseBudget();
  if (unsent.empty()) return afterResponse(keep);
  auto msg = std::make_shared<std::string>(std::move(unsent));
  arm(ctx_->settings.writeStallTimeout);
  asio::async_write(socket_, asio::buffer(*msg),
                    [self = shared_from_this(), msg, keep](const boost::system::error_code& ec, size_t) {
                      if (self->phase_ == Phase::closed) return;
                      self->disarm();
                      if (ec) return self->close();
                      self->afterResponse(keep);
                    });
}

ResponseSettings Connection::responseSettings(bool broken) const {
  ResponseSettings rs;
  rs.head = parser_->method() == bhttp::verb::head;
  rs.version = parser_->version();
  rs.keepAlive = parser_->keep_alive() && !broken;
  rs.bufferSize = ctx_->settings.responseBufferSize;
  rs.writeStallTimeout = ctx_->settings.writeStallTimeout;
  rs.closing = &ctx_->draining;
  if (policy_ != nullptr) rs.extraHeaders = &policy_->responseHeaders();
  return rs;
}

// On the worker that has just answered: the connection's next request, when
// it is here already, whole in the bytes at hand, and announces a body within
// the body limit whose first step of budget is free now; the worker then
// reads the body itself while its bytes are at hand (see readBodyAtHand).
// Anything else (nothing yet, a partial or malformed header, a chunked body,
// 100-continue, a body over the limit) is left in the read buffer for the
// I/O thread, which reads it with every limit and time-out; null then. So is
// a body that is not all here: the I/O thread goes on with it
// (bodyPending_).
//
// The reads here are non-blocking reads on the socket, which stays in the
// I/O thread's reactor: while a worker holds the connection no asynchronous
// operation is pending on the socket, and nothing else touches it.
std::shared_ptr<ReceivedRequest> Connection::nextRequestAtHand(ResponseSettings& rs) {
  if (buffer_.size() == 0) {
    const auto until = std::chrono::steady_clock::now() + ctx_->settings.nextRequestWait;
    for (;;) {
      boost::system::error_code ec;
      size_t n = io_.read_some(buffer_.prepare(kIdleBufferKeep), ec);
      if (!ec && n > 0) {
        buffer_.commit(n);
        break;
      }
      // Nothing in time, the end or an error: the I/O thread takes over and
      // meets the end or error again.
      if (ec != asio::error::would_block || stopping_ || ctx_->draining ||
          !(io_.holdsPlain() || readableBy(fd_, until))) {
        return nullptr;
      }
    }
  }
  const auto& s = ctx_->settings;
  freshRequest();
  auto fallBack = [this]() -> std::shared_ptr<ReceivedRequest> {
    parser_.reset();
    releaseBudget();
    return nullptr;
  };
  auto data = buffer_.data();
  const char* bytes = static_cast<const char*>(data.data());
  boost::system::error_code ec;
  size_t used = parser_->put(asio::buffer(bytes, data.size()), ec);
  if (ec || !parser_->is_header_done()) return fallBack();
  // Anything but a quick pass is the I/O thread's to answer or to check.
  if (gate_ && gate_->quick(authorizationOf(parser_->fields())) != GateVerdict::pass) return fallBack();
  if (!parser_->is_done()) {
    if (parser_->chunked() || findField(parser_->fields(), "Expect") != nullptr) return fallBack();
    bodyTotal_ = parser_->announcedLength(s.bodyLimit);
    if (bodyTotal_ > s.bodyLimit) return fallBack();
    // The first step of budget, as on the I/O thread: the bytes at hand and
    // a first step more, at most the whole body.
    const size_t first = std::min(budgetTarget(data.size() - used), ctx_->budget.capacity());
    if (!ctx_->budget.tryAcquire(first)) return fallBack();
    heldBudget_ = first;
    parser_->eager(true);
    buffer_.consume(used);
    if (!readBodyAtHand()) {
      // The I/O thread reads the rest, under the body's limits, which count
      // from the first wait here.
      bodyPending_ = true;
      return nullptr;
    }
  } else {
    buffer_.consume(used);
  }
  rs = responseSettings(false);
  auto request = std::make_shared<ReceivedRequest>(*parser_, std::nullopt);
  parser_.reset();
  return request;
}

// Reads the body of the request whose header nextRequestAtHand() took, with
// non-blocking reads, while its bytes are at hand: true once it is whole. Its
// budget grows as on the I/O thread, when the budget has it free at once.
// False when nothing more is at hand, more budget would mean waiting, or
// anything else happens (the end, an error, a stop): what has been read is
// in the parser or the read buffer then, and the body's limits count from
// the start here.
bool Connection::readBodyAtHand() {
  const auto begun = std::chrono::steady_clock::now();
  pace_.start(begun);
  const auto giveUp = begun + ctx_->settings.nextRequestWait;
  boost::system::error_code ec;
  for (;;) {
    parseBufferedBody(ec);
    if (parser_->is_done()) return true;
    if (ec || buffer_.size() > 0 || stopping_) return false;
    if (auto step = budgetStep(); step && *step > heldBudget_) {
      if (!ctx_->budget.tryAcquire(*step - heldBudget_)) return false;
      heldBudget_ = *step;
    }
    size_t n = io_.read_some(buffer_.prepare(bodyReadRoom()), ec);
    if (ec == asio::error::would_block && (io_.holdsPlain() || readableBy(fd_, giveUp))) {
      ec = {};
      continue;
    }
    if (ec || n == 0) return false;
    buffer_.commit(n);
    pace_.arrived(n, std::chrono::steady_clock::now());
  }
}

// Back on the I/O thread with a body that nextRequestAtHand() began.
void Connection::resumeBody() {
  phase_ = Phase::reading;
  listReceiving();
  readBody();
}

// Among the connections that may be closed for room, as receiving a
// request (see ConnectionTable::takeForClosing).
void Connection::listReceiving() {
  listedReceiving_ = true;
  ctx_->table.markReceiving(shared_from_this());
}

void Connection::runHandler(ConnectionResponseWriter& response, Request& request) {
  try {
    (*ctx_->handler)(response, request);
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

void Connection::afterResponse(bool keepAlive) {
  const bool resume = std::exchange(bodyPending_, false);
  if (phase_ == Phase::closed) return;  // close() gave the budget back
  if (!keepAlive || stopping_) {
    releaseBudget();
    return lingerClose();
  }
  // A request begun by the worker is read and answered, also while
  // draining (its answer then ends the connection).
  if (resume) return resumeBody();
  releaseBudget();
  if (ctx_->draining) return lingerClose();
  awaitRequest();
}

void Connection::reportRefused(std::string_view target, int status) {
  if (!target.empty() && ctx_->settings.onRefused) ctx_->settings.onRefused(target, status);
}

// Answers a request that cannot be served, then the connection ends.
void Connection::reject(int status, std::string_view text) {
  if (parser_) reportRefused(parser_->target(), status);
  releaseBudget();
  phase_ = Phase::closing;
  std::string body = std::to_string(status) + " " + std::string(text);
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  auto msg = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " +
                                           std::string(reason.data(), reason.size()) +
                                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                           "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  sendAndClose(std::move(msg));
}

// Answers a request the gate refused; nothing of its body is read. A
// request whose body is all here (or that has none) leaves the connection
// open for the next one; otherwise the connection ends after the answer.
void Connection::refuse() {
  const GateRefusal& r = gate_->refusal();
  if (parser_) reportRefused(parser_->target(), r.status);
  releaseBudget();
  if (parser_ && !parser_->is_done() && !parser_->chunked() &&
      parser_->announcedLength(ctx_->settings.bodyLimit) <= buffer_.size()) {
    // The whole body is in the bytes at hand already: it is skipped.
    boost::system::error_code ec;
    parser_->eager(true);
    parseBufferedBody(ec);
  }
  const bool keep = parser_ && parser_->is_done() && parser_->keep_alive() && parser_->version() >= 11 && !stopping_ &&
                    !ctx_->draining;
  phase_ = keep ? Phase::reading : Phase::closing;
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.status)));
  auto msg = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(r.status) + " " +
                                           std::string(reason.data(), reason.size()) + "\r\n");
  for (const auto& [name, value] : r.headers) *msg += name + ": " + value + "\r\n";
  if (!keep) *msg += "Connection: close\r\n";
  *msg += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  if (parser_ && parser_->method() != bhttp::verb::head) *msg += r.body;
  parser_.reset();
  if (!keep) return sendAndClose(std::move(msg));
  // Taken for closing meanwhile (descriptor pressure): it ends after the answer.
  const bool listed = !std::exchange(listedReceiving_, false) || ctx_->table.leaveReceiving(*this);
  arm(ctx_->settings.writeStallTimeout);
  asio::async_write(io_, asio::buffer(*msg),
                    [self = shared_from_this(), msg, listed](const boost::system::error_code& ec, size_t) {
                      if (self->phase_ == Phase::closed) return;
                      self->disarm();
                      if (ec) return self->close();
                      self->afterResponse(listed);
                    });
}

void Connection::sendAndClose(std::shared_ptr<std::string> msg) {
  arm(ctx_->settings.writeStallTimeout);
  asio::async_write(io_, asio::buffer(*msg),
                    [self = shared_from_this(), msg](const boost::system::error_code& ec, size_t) {
                      if (self->phase_ == Phase::closed) return;
                      if (ec) return self->close();
                      self->lingerClose();
                    });
}

// Ends the connection so that the peer still receives what was sent: stop
// sending, then read and drop what the peer has in flight for a short
// while, so that closing with unread data does not reset the connection
// under the answer.
void Connection::lingerClose() {
  phase_ = Phase::closing;
  if (io_.tls() != nullptr) {
    // The close_notify alert, if the socket takes it at once.
    std::string alert;
    tls_->close();
    tls_->takeOutput(alert);
    (void)::send(fd_, alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  lingered_ = 0;
  lingerBuf_.resize(4096);
  arm(kLingerTime);
  lingerRead();
}

void Connection::lingerRead() {
  socket_.async_read_some(asio::buffer(lingerBuf_.data(), lingerBuf_.size()),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            if (self->phase_ == Phase::closed) return;
                            self->lingered_ += n;
                            if (ec || self->lingered_ >= kLingerBytes) return self->close();
                            self->lingerRead();
                          });
}

void Connection::close() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  disarm();
  budgetTimer_.cancel();
  if (waiter_ && !ctx_->budget.cancel(waiter_)) {
    // Granted, with the grant still on its way: it finds the phase closed.
    heldBudget_ += pendingBudget_;
  }
  waiter_.reset();
  pendingBudget_ = 0;
  releaseBudget();
  parser_.reset();
  // The descriptor leaves the table before it is closed, so stop() never
  // shuts down a reused number.
  ctx_->table.remove(*this);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace lpa::http
