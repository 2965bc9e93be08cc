#include "http/tls_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <climits>

namespace lpa::http {

Result<std::unique_ptr<TlsSession>> TlsSession::make(boost::asio::ssl::context& ctx) {
  std::unique_ptr<TlsSession> s(new TlsSession());
  s->ssl_ = SSL_new(ctx.native_handle());
  if (s->ssl_ == nullptr) return Error("TLS session: out of memory");
  s->in_ = BIO_new(BIO_s_mem());
  s->out_ = BIO_new(BIO_s_mem());
  if (s->in_ == nullptr || s->out_ == nullptr) {
    BIO_free(s->in_);
    BIO_free(s->out_);
    s->in_ = s->out_ = nullptr;
    return Error("TLS session: out of memory");
  }
  BIO_set_mem_eof_return(s->in_, -1);
  SSL_set_bio(s->ssl_, s->in_, s->out_);
  SSL_set_mode(s->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(s->ssl_);
  return s;
}

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsSession::received(const char* data, size_t n) {
  if (n == 0) return;
  const size_t left = BIO_ctrl_pending(in_);
  if (left == 0 && n <= static_cast<size_t>(INT_MAX)) {
    // The session reads the caller's bytes where they are: no copy.
    BIO* view = BIO_new_mem_buf(data, static_cast<int>(n));
    if (view != nullptr) {
      BIO_set_mem_eof_return(view, -1);
      SSL_set0_rbio(ssl_, view);
      in_ = view;
      inView_ = true;
      return;
    }
  }
  if (inView_) {
    // Bytes of a caller's not yet taken in: they and these go to a buffer of
    // the session's own.
    BIO* own = BIO_new(BIO_s_mem());
    if (own == nullptr) return;
    BIO_set_mem_eof_return(own, -1);
    char* at = nullptr;
    const long have = BIO_get_mem_data(in_, &at);
    if (have > 0) BIO_write(own, at, static_cast<int>(have));
    SSL_set0_rbio(ssl_, own);
    in_ = own;
    inView_ = false;
  }
  BIO_write(in_, data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
}

TlsSession::Step TlsSession::handshake(std::string& why) {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return Step::done;
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ) return Step::wantInput;
  unsigned long code = ERR_get_error();
  why = code != 0 && ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code) : "handshake failed";
  ERR_clear_error();
  return Step::failed;
}

long TlsSession::read(void* dst, size_t n) {
  // Record after record while there is room: a large read (a body) takes
  // every whole record at hand, not one per call.
  char* out = static_cast<char*>(dst);
  size_t got = 0;
  while (got < n) {
    ERR_clear_error();
    int rc = SSL_read(ssl_, out + got, static_cast<int>(std::min<size_t>(n - got, 1 << 30)));
    if (rc > 0) {
      got += static_cast<size_t>(rc);
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    // What came before the end is read first; the next read meets the end
    // again (the session keeps it).
    if (got > 0) break;
    if (err == SSL_ERROR_WANT_READ) return 0;
    return -1;
  }
  return static_cast<long>(got);
}

size_t TlsSession::pendingPlain() const { return static_cast<size_t>(SSL_pending(ssl_)); }

size_t TlsSession::pendingInput() const { return BIO_ctrl_pending(in_); }

bool TlsSession::write(const void* src, size_t n) {
  const char* p = static_cast<const char*>(src);
  while (n > 0) {
    ERR_clear_error();
    int rc = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (rc <= 0) {
      ERR_clear_error();
      return false;
    }
    p += rc;
    n -= static_cast<size_t>(rc);
  }
  return true;
}

void TlsSession::close() {
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool TlsSession::hasOutput() const { return BIO_ctrl_pending(out_) > 0; }

void TlsSession::takeOutput(std::string& out) {
  size_t n = BIO_ctrl_pending(out_);
  if (n == 0) return;
  size_t at = out.size();
  out.resize(at + n);
  int got = BIO_read(out_, out.data() + at, static_cast<int>(n));
  out.resize(at + (got > 0 ? static_cast<size_t>(got) : 0));
}

std::string& TlsSession::takeOutputBuffer() {
  cipherOut_.clear();
  // A buffer grown by a large answer goes; a small one is kept.
  if (cipherOut_.capacity() > kKeptOutput) std::string().swap(cipherOut_);
  takeOutput(cipherOut_);
  return cipherOut_;
}

bool looksLikeHttp(std::string_view first) {
  static constexpr std::array<std::string_view, 5> kStarts = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  for (std::string_view s : kStarts) {
    if (first.substr(0, 5) == s) return true;
  }
  return false;
}

}  // namespace lpa::http
