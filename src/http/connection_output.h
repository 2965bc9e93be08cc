// Every byte that leaves a connection goes out here: the handler's answers
// (on a worker or on the I/O thread), the answers the connection makes
// itself (400, 401, 413, 431, 503, 100 Continue, the plain-HTTP refusal on
// a TLS port), the TLS handshake's records and its alerts.
//
// One rule for all of them: the bytes are written by the side holding the
// connection's turn, at once and without waiting first (a non-blocking
// sendmsg on the descriptor; plain bytes are encrypted first on a TLS
// connection). What the socket does not take at once is
//   - waited for, by a worker (poll, within the write-stall time-out, see
//     write with Rest::wait);
//   - kept for the I/O thread, which writes it asynchronously (write with
//     Rest::keep, then sendRest), or written asynchronously at once (send):
//     asio::async_write on the socket, completion on its executor;
//   - or dropped: a TLS alert on the way out (sendNowOrDrop).
// Nothing else writes on a connection's socket.
//
// Ownership: the output belongs to its connection; it is used only by the
// turn-holder (the I/O thread, or the worker serving a request), so it
// needs no lock. The TLS session it encrypts with is set once, on the I/O
// thread, when the handshake is done, before any worker holds the turn.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "http/tls_session.h"

namespace lpa::http {

class ConnectionOutput {
 public:
  explicit ConnectionOutput(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  // From here on plain bytes are encrypted by the session.
  void useTls(TlsSession* tls) { tls_ = tls; }

  // What to do with the bytes the socket does not take at once.
  enum class Rest {
    wait,  // wait for the client, at most the stall time-out at a time
    keep,  // append them to `kept` (and every later byte too, in order)
  };
  // The turn-holder writes the plain bytes of `parts`. `wire` is the
  // caller's buffer for the encrypted bytes; `kept` receives what Rest::keep
  // keeps. An error when the session breaks, the socket fails, or the client
  // takes nothing for the stall time-out.
  Status write(iovec* parts, int count, Rest rest, std::chrono::milliseconds stall, std::string& wire,
               std::string& kept);

  enum class Bytes {
    plain,  // encrypted first on a TLS connection
    wire,   // sent as they are (the handshake's records, or before TLS)
  };
  // On the I/O thread: `bytes` written now as far as the socket takes them,
  // the rest asynchronously; then `done(ec)` runs on the socket's executor,
  // never from within this call.
  template <class Done>
  void send(std::string bytes, Bytes kind, Done&& done);

  // On the I/O thread: wire bytes that write(Rest::keep) kept, written
  // asynchronously; then `done(ec)` on the socket's executor.
  template <class Done>
  void sendRest(std::string bytes, Done&& done);

  // Wire bytes written now as far as the socket takes them; the rest is
  // dropped (an alert on the way out).
  void sendNowOrDrop(std::string_view bytes);

 private:
  // Writes what the socket takes now; false with `ec` on a failure.
  bool writeNow(std::string_view bytes, size_t& sent, boost::system::error_code& ec);

  int fd() { return socket_.native_handle(); }

  boost::asio::ip::tcp::socket& socket_;
  TlsSession* tls_ = nullptr;
};

template <class Done>
void ConnectionOutput::send(std::string bytes, Bytes kind, Done&& done) {
  boost::system::error_code ec;
  if (kind == Bytes::plain && tls_ != nullptr) {
    std::string plain = std::move(bytes);
    bytes.clear();
    if (tls_->write(plain.data(), plain.size())) {
      tls_->takeOutput(bytes);
    } else {
      ec = boost::asio::error::broken_pipe;
    }
  }
  size_t sent = 0;
  if (!ec && writeNow(bytes, sent, ec) && sent < bytes.size()) {
    bytes.erase(0, sent);
    return sendRest(std::move(bytes), std::forward<Done>(done));
  }
  boost::asio::post(socket_.get_executor(),
                    [ec, d = std::decay_t<Done>(std::forward<Done>(done))]() mutable { d(ec); });
}

template <class Done>
void ConnectionOutput::sendRest(std::string bytes, Done&& done) {
  auto msg = std::make_shared<std::string>(std::move(bytes));
  boost::asio::async_write(socket_, boost::asio::buffer(*msg),
                           [msg, d = std::decay_t<Done>(std::forward<Done>(done))](const boost::system::error_code& ec,
                                                                                   size_t) mutable { d(ec); });
}

}  // namespace lpa::http
