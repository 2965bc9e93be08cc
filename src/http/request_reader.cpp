#include "http/request_reader.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <string>
#include <utility>

#include "http/connection.h"
#include "http/diagnostics.h"
#include "http/received_request.h"

namespace lpa::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

bool tooLargeHeader(const boost::system::error_code& ec) {
  return ec == bhttp::error::header_limit || ec == beast::error_code(bhttp::error::buffer_overflow);
}

}  // namespace

RequestReader::RequestReader(Connection& c) : c_(c), in_(c.ctx_->settings, c.ctx_->budget, c.socket_.get_executor()) {}

void RequestReader::await() {
  if (c_.phase_ == Connection::Phase::closed) return;
  if (c_.stopping_) return c_.close();
  if (in_.buffer.size() > 0) return begin();  // the next request is already here
  const ServeContext& ctx = *c_.ctx_;
  // Draining: a connection with nothing come ends (a new one that has its
  // first bytes is read and served).
  if (ctx.draining && c_.io_.available() == 0) return c_.close();
  if (in_.buffer.capacity() > RequestInput::kIdleBufferKeep) {
    in_.buffer = beast::flat_buffer(ctx.settings.headerLimit + RequestInput::kBufferSlack);
  }
  c_.phase_ = Connection::Phase::idle;
  c_.ctx_->table.markIdle(c_.self());
  // A read, not a wait for readability: it also takes the bytes that came
  // before it was started.
  c_.io_.async_read_some(in_.buffer.prepare(RequestInput::kIdleRead),
                         [self = c_.self()](const boost::system::error_code& ec, size_t n) {
                           self->reader_.in_.buffer.commit(n);
                           self->reader_.onReadable(ec);
                         });
}

void RequestReader::onReadable(const boost::system::error_code& ec) {
  if (c_.phase_ == Connection::Phase::closed) return;
  bool stillIdle = c_.ctx_->table.leaveIdle(c_);
  // Draining, an idle connection ends unless a request has begun to come.
  const bool arrived = ec == asio::error::operation_aborted && c_.ctx_->draining && c_.io_.available() > 0;
  if ((ec && !arrived) || !stillIdle || c_.stopping_) return c_.close();
  begin();
}

void RequestReader::begin() {
  c_.phase_ = Connection::Phase::reading;
  in_.fresh(c_.ctx_->settings);
  if (in_.buffer.size() > 0) {
    // A header whole in the bytes at hand is taken at once: a request whole
    // here costs no listing among those receiving and no timer.
    boost::system::error_code ec;
    size_t used = in_.parser->put(in_.buffer.data(), ec);
    in_.buffer.consume(used);
    if (ec != bhttp::error::need_more) {
      if (!ec && in_.parser->is_done()) return headerComplete();
      c_.listReceiving();
      return onHeader(ec);
    }
  }
  c_.listReceiving();
  // The header time-out runs from the request's first byte.
  c_.arm(c_.ctx_->settings.headerTimeout);
  bhttp::async_read_header(
      c_.io_, in_.buffer, *in_.parser,
      [self = c_.self()](const boost::system::error_code& ec, size_t) { self->reader_.onHeader(ec); });
}

void RequestReader::onHeader(const boost::system::error_code& ec) {
  if (c_.phase_ == Connection::Phase::closed) return;
  if (ec) {
    if (tooLargeHeader(ec)) return c_.reject(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) {
      return c_.reject(413, "Request Entity Too Large: the body is larger than " +
                                std::to_string(c_.ctx_->settings.bodyLimit) + " bytes");
    }
    if (isParseError(ec)) return c_.reject(400, "Bad Request");
    return c_.close();  // the client left, or the header did not come in time
  }
  headerComplete();
}

// The header is complete: the gate's check, then the body.
void RequestReader::headerComplete() {
  if (gate_) {
    switch (gate_->quick(authorizationOf(in_.parser->fields()))) {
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
void RequestReader::checkSlowly() {
  c_.disarm();
  std::optional<std::string> auth;
  if (auto a = authorizationOf(in_.parser->fields())) auth.emplace(*a);
  auto taken = c_.ctx_->workers->submit([self = c_.self(), gate = gate_, auth = std::move(auth)] {
    auto verdict = gate->slow(auth ? std::optional<std::string_view>(*auth) : std::nullopt);
    auto exec = self->socket_.get_executor();
    asio::post(exec, [self, passed = verdict == GateVerdict::pass] { self->reader_.afterSlowCheck(passed); });
  });
  if (!taken) {
    writeDiagnostic("cannot run request: " + taken.error().message);
    c_.reject(503, "Service Unavailable: no worker thread could take the request; retry later");
  }
}

void RequestReader::afterSlowCheck(bool passed) {
  if (c_.phase_ == Connection::Phase::closed) return;
  if (c_.stopping_) return c_.close();
  if (!passed) return refuse();
  admitted();
}

// The request may be served: its body is read, then it is handled.
void RequestReader::admitted() {
  if (in_.parser->is_done()) return c_.dispatch(std::nullopt);
  in_.parser->eager(true);  // from here on, parse all the body bytes at hand
  in_.budget.expect(in_.parser->announcedLength(c_.ctx_->settings.bodyLimit));
  reserveBody(in_.budgetTarget(), Next::sendContinue);
}

// Makes sure the request holds `total` bytes of body budget, then goes on
// with `next`; waits for them in line for a bounded time, else answers 503.
void RequestReader::go(Next next) { next == Next::sendContinue ? sendContinue() : readBody(); }

void RequestReader::reserveBody(size_t total, Next next) {
  if (in_.budget.tryHold(total)) return go(next);
  c_.phase_ = Connection::Phase::waitingBudget;
  afterBudget_ = next;
  c_.disarm();
  in_.budget.wait(
      total, c_.ctx_->settings.budgetWait, c_.self(), [this] { onBudgetGranted(); }, [this] { onBudgetTimeout(); });
}

void RequestReader::onBudgetGranted() {
  if (c_.phase_ == Connection::Phase::closed) return;
  c_.phase_ = Connection::Phase::reading;
  // The time spent waiting here is the server's, not the sender's.
  in_.pace.paused(in_.budget.waited());
  go(afterBudget_);
}

void RequestReader::onBudgetTimeout() {
  if (c_.phase_ == Connection::Phase::closed) return;
  if (!in_.budget.cancel()) return;  // granted meanwhile; the grant is on its way
  c_.reject(503, "Service Unavailable: too many request bodies are being received; retry later");
}

void RequestReader::sendContinue() {
  auto expect = findField(in_.parser->fields(), "Expect");
  if (in_.continueSent || in_.parser->version() < 11 || expect == nullptr || !beast::iequals(*expect, "100-continue")) {
    return readBody();
  }
  in_.continueSent = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  c_.arm(c_.ctx_->settings.writeStallTimeout);
  c_.output_.send(std::string(kContinue), ConnectionOutput::Bytes::plain,
                  [self = c_.self()](const boost::system::error_code& ec) {
                    if (self->phase_ == Connection::Phase::closed) return;
                    if (ec) return self->close();
                    self->reader_.readBody();
                  });
}

// Parses the body bytes at hand, then reads more: never more than the
// request holds budget for, and within the body's time limits.
void RequestReader::readBody() {
  boost::system::error_code ec;
  in_.parseBufferedBody(ec);
  if (ec) return bodyFailed(ec);
  if (in_.parser->is_done()) return c_.dispatch(std::nullopt);
  if (auto step = in_.budgetStep()) return reserveBody(*step, Next::readBody);
  const size_t room = in_.bodyReadRoom();
  armBody();
  c_.io_.async_read_some(in_.buffer.prepare(room), [self = c_.self()](const boost::system::error_code& e, size_t n) {
    RequestInput& in = self->reader_.in_;
    in.buffer.commit(n);
    in.pace.arrived(n, std::chrono::steady_clock::now());
    self->reader_.onBody(e);
  });
}

// The body's time limits (see BodyPace), from here.
void RequestReader::armBody() {
  auto now = std::chrono::steady_clock::now();
  in_.pace.start(now);
  auto due = in_.pace.due(now);
  bodyLimitHit_ = due.limit;
  c_.armAt(due.at);
}

void RequestReader::onBody(const boost::system::error_code& ec) {
  if (c_.phase_ == Connection::Phase::closed) return;
  if (!ec) return readBody();
  if (c_.timedOut_) {
    const auto& s = c_.ctx_->settings;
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
    return c_.dispatch(Error("read request body: " + why));
  }
  if (ec == asio::error::eof) return bodyFailed(bhttp::error::partial_message);
  bodyFailed(ec);
}

void RequestReader::bodyFailed(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    return c_.reject(413, "Request Entity Too Large: the body is larger than " +
                              std::to_string(c_.ctx_->settings.bodyLimit) + " bytes");
  }
  if (tooLargeHeader(ec)) return c_.reject(431, "Request Header Fields Too Large");
  if (isParseError(ec)) return c_.reject(400, "Bad Request");
  // The client left: the handler learns of it, the connection ends.
  c_.dispatch(Error("read request body: " + ec.message()));
}

void RequestReader::resumeBody() {
  c_.phase_ = Connection::Phase::reading;
  c_.listReceiving();
  readBody();
}

// Answers a request the gate refused; nothing of its body is read. A
// request whose body is all here (or that has none) leaves the connection
// open for the next one; otherwise the connection ends after the answer.
void RequestReader::refuse() {
  const GateRefusal& r = gate_->refusal();
  auto& parser = in_.parser;
  if (parser) c_.reportRefused(parser->target(), r.status);
  in_.budget.release();
  if (parser && !parser->is_done() && !parser->chunked() &&
      parser->announcedLength(c_.ctx_->settings.bodyLimit) <= in_.buffer.size()) {
    // The whole body is in the bytes at hand already: it is skipped.
    boost::system::error_code ec;
    parser->eager(true);
    in_.parseBufferedBody(ec);
  }
  const bool keep = parser && parser->is_done() && parser->keep_alive() && parser->version() >= 11 && !c_.stopping_ &&
                    !c_.ctx_->draining;
  c_.phase_ = keep ? Connection::Phase::reading : Connection::Phase::closing;
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.status)));
  std::string msg = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
  for (const auto& [name, value] : r.headers) msg += name + ": " + value + "\r\n";
  if (!keep) msg += "Connection: close\r\n";
  msg += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  if (parser && parser->method() != bhttp::verb::head) msg += r.body;
  parser.reset();
  if (!keep) return c_.sendAndClose(std::move(msg));
  // Taken for closing meanwhile (descriptor pressure): it ends after the answer.
  const bool listed = c_.leaveReceiving();
  c_.arm(c_.ctx_->settings.writeStallTimeout);
  c_.output_.send(std::move(msg), ConnectionOutput::Bytes::plain,
                  [self = c_.self(), listed](const boost::system::error_code& ec) {
                    if (self->phase_ == Connection::Phase::closed) return;
                    self->disarm();
                    if (ec) return self->close();
                    self->afterResponse(listed);
                  });
}

}  // namespace lpa::http
