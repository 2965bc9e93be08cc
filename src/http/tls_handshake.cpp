#include "http/tls_handshake.h"

#include <string>
#include <utility>

#include "common/log.h"
#include "http/connection.h"

namespace lpa::http {

namespace asio = boost::asio;

void TlsHandshake::begin() {
  if (c_.phase_ == Connection::Phase::closed) return;
  // The handshake is bounded as a header is, and may be closed for room as
  // a request being received.
  c_.listReceiving();
  c_.arm(c_.ctx_->settings.headerTimeout);
  step();
}

void TlsHandshake::step() {
  if (c_.phase_ == Connection::Phase::closed) return;
  if (c_.stopping_) return c_.close();
  std::string why;
  const TlsSession::Step st = c_.tls_->handshake(why);
  if (st == TlsSession::Step::failed) return failed(why);
  std::string out;
  c_.tls_->takeOutput(out);
  if (out.empty()) return st == TlsSession::Step::done ? done() : read();
  c_.output_.send(std::move(out), ConnectionOutput::Bytes::wire,
                  [self = c_.self(), st](const boost::system::error_code& ec) {
                    TlsHandshake& h = self->handshake_;
                    if (self->phase_ == Connection::Phase::closed) return;
                    if (ec) return h.failed(self->timedOut_ ? "timed out" : ec.message());
                    if (st == TlsSession::Step::done) return h.done();
                    h.read();
                  });
}

void TlsHandshake::read() {
  TlsSession& tls = *c_.tls_;
  tls.cipherIn.resize(RequestInput::kIdleRead);
  c_.socket_.async_read_some(
      asio::buffer(tls.cipherIn), [self = c_.self()](const boost::system::error_code& ec, size_t n) {
        TlsHandshake& h = self->handshake_;
        if (self->phase_ == Connection::Phase::closed) return;
        if (ec) return h.failed(self->timedOut_ ? "timed out" : ec.message());
        TlsSession& t = *self->tls_;
        if (!std::exchange(t.firstBytesSeen, true) && looksLikeHttp(std::string_view(t.cipherIn.data(), n))) {
          return h.refusePlainHttp();
        }
        t.received(t.cipherIn.data(), n);
        h.step();
      });
}

void TlsHandshake::done() {
  c_.disarm();
  if (!c_.leaveReceiving()) return c_.close();
  c_.io_.useTls(c_.tls_.get());
  c_.output_.useTls(c_.tls_.get());
  c_.awaitRequest();
}

// A failed handshake costs its connection only: told at debug level, with
// the peer's address.
void TlsHandshake::failed(std::string_view why) {
  logger().debug("TLS handshake error", {{"remote", c_.tls_->peer}, {"err", why}});
  // The alert that tells the peer why, if the socket takes it at once.
  std::string alert;
  c_.tls_->takeOutput(alert);
  c_.output_.sendNowOrDrop(alert);
  c_.close();
}

// A plain HTTP request to the TLS port: told so in plain HTTP, then closed.
void TlsHandshake::refusePlainHttp() {
  static constexpr std::string_view kAnswer =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  c_.phase_ = Connection::Phase::closing;
  c_.arm(c_.ctx_->settings.writeStallTimeout);
  c_.output_.send(std::string(kAnswer), ConnectionOutput::Bytes::wire,
                  [self = c_.self()](const boost::system::error_code& ec) {
                    if (self->phase_ == Connection::Phase::closed) return;
                    if (ec) return self->close();
                    self->linger_.begin();
                  });
}

}  // namespace lpa::http
