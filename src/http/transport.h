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
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      ok = ok && tls_->write(b.data(), b.size());
      plain += b.size();
    }
    if (!ok) {
      return boost::asio::post(socket_.get_executor(),
                               [h = std::decay_t<Handler>(std::forward<Handler>(handler))]() mutable {
                                 h(boost::asio::error::make_error_code(boost::asio::error::broken_pipe), 0);
                               });
    }
    // One write at a time is under way on a stream: the session's own
    // buffer holds its bytes until it completes.
    std::string& out = tls_->takeOutputBuffer();
    boost::asio::async_write(socket_, boost::asio::buffer(out),
                             [plain, h = std::decay_t<Handler>(std::forward<Handler>(handler))](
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
      std::vector<char>& in = cipherBuffer(dst.size());
      size_t got = socket_.read_some(boost::asio::buffer(in), ec);
      if (ec) return 0;
      tls_->received(in.data(), got);
    }
  }

  // Bytes at hand: on the socket, and received by the session (decrypted or
  // not yet).
  size_t available() {
    boost::system::error_code ignored;
    size_t n = socket_.available(ignored);
    return tls_ == nullptr ? n : n + tls_->pendingPlain() + tls_->pendingInput();
  }

  // Decrypted bytes wait in the session: a read takes them without the socket.
  bool holdsPlain() const { return tls_ != nullptr && tls_->pendingPlain() > 0; }

 private:
  // Encrypted bytes per socket read: a few whole records for a large read
  // (a body), one record and its overhead for a small one (an idle
  // connection's first read, whose buffer shrinks back to that).
  static constexpr size_t kCipherRead = 16 * 1024 + 512;
  static constexpr size_t kCipherReadLarge = 64 * 1024;
  static constexpr size_t kLargeRead = 16 * 1024;

  std::vector<char>& cipherBuffer(size_t plainWanted) {
    std::vector<char>& in = tls_->cipherIn;
    const size_t size = plainWanted >= kLargeRead ? kCipherReadLarge : kCipherRead;
    if (size < in.capacity() && size == kCipherRead) std::vector<char>().swap(in);
    in.resize(size);
    return in;
  }

  template <class Handler>
  void readTls(boost::asio::mutable_buffer dst, Handler handler) {
    long n = tls_->read(dst.data(), dst.size());
    if (n == 0) return readCipher(dst, std::move(handler));
    // Never completed inside the call that starts the read.
    boost::system::error_code ec;
    if (n < 0) ec = boost::asio::error::eof;
    boost::asio::post(socket_.get_executor(),
                      [h = std::move(handler), ec, n]() mutable { h(ec, n > 0 ? static_cast<size_t>(n) : size_t{0}); });
  }

  // Socket reads until the session has decrypted bytes for `dst`; the
  // handler runs in the completion of the socket read that brought them.
  template <class Handler>
  void readCipher(boost::asio::mutable_buffer dst, Handler handler) {
    std::vector<char>& in = cipherBuffer(dst.size());
    socket_.async_read_some(boost::asio::buffer(in), [this, dst, h = std::move(handler)](
                                                         const boost::system::error_code& ec, size_t got) mutable {
      if (ec) return h(ec, size_t{0});
      tls_->received(tls_->cipherIn.data(), got);
      long n = tls_->read(dst.data(), dst.size());
      if (n == 0) return readCipher(dst, std::move(h));
      if (n < 0) return h(boost::asio::error::make_error_code(boost::asio::error::eof), size_t{0});
      h(boost::system::error_code(), static_cast<size_t>(n));
    });
  }

  boost::asio::ip::tcp::socket& socket_;
  TlsSession* tls_ = nullptr;
};

}  // namespace lpa::http
