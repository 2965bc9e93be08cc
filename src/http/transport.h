// The byte stream of one connection as its reader sees it: the socket
// itself for plain HTTP, or the decrypted bytes of its TLS session, read
// through the same socket reads (an asynchronous read on the I/O thread, a
// non-blocking one on a worker). It is an asynchronous read and write stream
// for Beast and Asio's composed operations. What a TLS read makes the
// session send (a key update's answer) waits in the session's output for
// the next write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/tls_session.h"

namespace lpa::http {

class Transport {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit Transport(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  // From here on the stream is the session's (after its handshake).
  void useTls(TlsSession* tls) { tls_ = tls; }
  TlsSession* tls() const { return tls_; }

  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_ == nullptr) return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    readTls(first, std::decay_t<Handler>(std::forward<Handler>(handler)));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_ == nullptr) return socket_.async_write_some(buffers, std::forward<Handler>(handler));
    size_t plain = 0;
    bool ok = true;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      ok = ok && tls_->write(b.data(), b.size());
      plain += b.size();
    }
    if (!ok) {
      return boost::asio::post(socket_.get_executor(), [h = std::decay_t<Handler>(std::forward<Handler>(handler))]() mutable {
        h(boost::asio::error::make_error_code(boost::asio::error::broken_pipe), 0);
      });
    }
    auto out = std::make_shared<std::string>();
    tls_->takeOutput(*out);
    boost::asio::async_write(socket_, boost::asio::buffer(*out),
                             [out, plain, h = std::decay_t<Handler>(std::forward<Handler>(handler))](
                                 const boost::system::error_code& ec, size_t) mutable { h(ec, ec ? 0 : plain); });
  }

  // A non-blocking read: would_block when nothing is at hand.
  size_t read_some(boost::asio::mutable_buffer dst, boost::system::error_code& ec) {
    if (tls_ == nullptr) return socket_.read_some(dst, ec);
    for (;;) {
      long n = tls_->read(dst.data(), dst.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      cipher_.resize(kCipherRead);
      size_t got = socket_.read_some(boost::asio::buffer(cipher_), ec);
      if (ec) return 0;
      tls_->received(cipher_.data(), got);
    }
  }

  // Bytes at hand: on the socket, and decrypted in the session.
  size_t available() {
    boost::system::error_code ignored;
    size_t n = socket_.available(ignored);
    return tls_ == nullptr ? n : n + tls_->pendingPlain();
  }

  // Decrypted bytes wait in the session: a read takes them without the socket.
  bool holdsPlain() const { return tls_ != nullptr && tls_->pendingPlain() > 0; }

 private:
  static constexpr size_t kCipherRead = 16 * 1024 + 512;  // one TLS record and its overhead

  template <class Handler>
  void readTls(boost::asio::mutable_buffer dst, Handler handler) {
    long n = tls_->read(dst.data(), dst.size());
    if (n != 0) {
      boost::system::error_code ec;
      if (n < 0) ec = boost::asio::error::eof;
      boost::asio::post(socket_.get_executor(), [h = std::move(handler), ec, n]() mutable {
        h(ec, n > 0 ? static_cast<size_t>(n) : size_t{0});
      });
      return;
    }
    cipher_.resize(kCipherRead);
    socket_.async_read_some(boost::asio::buffer(cipher_),
                            [this, dst, h = std::move(handler)](const boost::system::error_code& ec, size_t got) mutable {
                              if (ec) return h(ec, size_t{0});
                              tls_->received(cipher_.data(), got);
                              readTls(dst, std::move(h));
                            });
  }

  boost::asio::ip::tcp::socket& socket_;
  TlsSession* tls_ = nullptr;
  std::vector<char> cipher_;
};

}  // namespace lpa::http
