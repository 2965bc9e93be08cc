// The TLS state of one connection, kept apart from its socket: the bytes
// received are handed in (received), the bytes to send are taken out
// (takeOutput), so that the socket is read and written exactly as for
// plain HTTP, by the I/O thread's asynchronous reads or a worker's
// non-blocking writes, and no byte is lost to a write that would block.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lpa::http {

class TlsSession {
 public:
  // A server session under `ctx` (which must outlive it: the connection
  // keeps its policy, which owns the context).
  static Result<std::unique_ptr<TlsSession>> make(boost::asio::ssl::context& ctx);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Bytes that came from the peer. They are read where they are: they must
  // stay there, unchanged, until the session wants input again (a read
  // returns 0, a handshake step wantInput); bytes given while some are not
  // yet taken in are copied.
  void received(const char* data, size_t n);

  enum class Step { done, wantInput, failed };
  // Advances the handshake with the bytes received; its answer is in the
  // output. On failure, `why` tells what went wrong.
  Step handshake(std::string& why);

  // Decrypted bytes into `dst`, as many whole records as are at hand and
  // fit: the count, 0 when more input is needed, -1 at the peer's close or a
  // broken stream (after the bytes that came before it).
  long read(void* dst, size_t n);
  // Decrypted bytes waiting to be read.
  size_t pendingPlain() const;
  // Received bytes not yet taken in by the session (a part of a record, or
  // records a read had no room for).
  size_t pendingInput() const;
  // Encrypts `n` bytes; they are in the output afterwards.
  bool write(const void* src, size_t n);
  // A close_notify alert into the output.
  void close();

  bool hasOutput() const;
  // Appends the bytes to send to `out`, and empties the output.
  void takeOutput(std::string& out);
  // The bytes to send, in a buffer of the session's that stays valid until
  // the next call (one write at a time is under way).
  std::string& takeOutputBuffer();

  // What the connection keeps only when it speaks TLS: the buffer its
  // socket reads of encrypted bytes go to, the peer's "address:port" for
  // the log line of a failed handshake, and whether the first bytes have
  // been looked at (a plain HTTP request is told to use TLS).
  std::vector<char> cipherIn;
  std::string peer;
  bool firstBytesSeen = false;

 private:
  TlsSession() = default;
  static constexpr size_t kKeptOutput = 64 * 1024;
  std::string cipherOut_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;    // owned by ssl_
  bool inView_ = false;  // in_ reads bytes of the caller's
  BIO* out_ = nullptr;   // owned by ssl_
};

// Whether the first bytes of a connection are those of a plain HTTP request
// (then the client is told to use TLS).
bool looksLikeHttp(std::string_view first);

}  // namespace lpa::http
