// A keep-alive remote-write client for the load generators that speaks
// HTTPS (OpenSSL, the server verified against a CA file or not verified at
// all) and adds header lines such as "Authorization: Basic ..." to every
// request; every read and write is bounded by a socket timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/basic_credentials.h"
#include "support/write_body.h"

namespace lpa::bench {

struct ClientSettings {
  uint16_t port = 0;
  bool tls = false;
  std::string caFile;           // trusted for the server's certificate; empty with `insecure`
  bool insecure = false;        // no verification of the server at all
  std::string serverName;       // the name checked in the certificate (and sent as SNI)
  std::string extraHeaders;     // "Name: value\r\n" each, added to every request
  int guardSeconds = 300;       // the bound on each read and write
  bool closeAfterEach = false;  // a new connection (and TLS handshake) for every request
};

// One TLS context shared by a run's connections (OpenSSL's contexts may be
// shared between threads once set up).
class TlsContext {
 public:
  static std::unique_ptr<TlsContext> make(const ClientSettings& s, std::string& error) {
    auto c = std::unique_ptr<TlsContext>(new TlsContext);
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (c->ctx_ == nullptr) {
      error = "cannot make a TLS context";
      return nullptr;
    }
    if (s.insecure) {
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
    } else {
      if (SSL_CTX_load_verify_locations(c->ctx_, s.caFile.c_str(), nullptr) != 1) {
        error = "cannot read the CA file " + s.caFile;
        return nullptr;
      }
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    }
    return c;
  }
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
};

// One connection, plain or TLS; reconnects on the next request after a
// failure or a "Connection: close".
class HttpsWriteClient {
 public:
  HttpsWriteClient(const ClientSettings& s, const TlsContext* tls) : s_(s), tls_(tls) {}
  ~HttpsWriteClient() { close(); }
  HttpsWriteClient(const HttpsWriteClient&) = delete;
  HttpsWriteClient& operator=(const HttpsWriteClient&) = delete;

  // `headers`, when given, replaces the settings' extra header lines for
  // this request.
  testing::write::HttpAnswer post(const std::string& target, const std::string& body,
                                  const std::string* headers = nullptr) {
    testing::write::HttpAnswer a;
    if (fd_ < 0 && !connect(a.error)) {
      close();
      return a;
    }
    std::string req = "POST ";
    req.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    req.append("Content-Type: application/x-protobuf\r\nContent-Encoding: snappy\r\n");
    req.append("X-Prometheus-Remote-Write-Version: 0.1.0\r\n");
    req.append(headers != nullptr ? *headers : s_.extraHeaders);
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    req.append(body);
    if (!send(req)) {
      a.error = "the connection broke while sending";
      close();
      return a;
    }
    bool keep = true;
    if (!readAnswer(a, keep)) {
      a.error = "the connection ended before a whole answer";
      close();
      return a;
    }
    if (!keep || s_.closeAfterEach) close();
    return a;
  }

 private:
  bool connect(std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{s_.guardSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = "cannot connect to port " + std::to_string(s_.port);
      return false;
    }
    if (!s_.tls) return true;
    ssl_ = SSL_new(tls_->get());
    SSL_set_fd(ssl_, fd_);
    if (!s_.serverName.empty()) {
      SSL_set_tlsext_host_name(ssl_, s_.serverName.c_str());
      if (!s_.insecure) SSL_set1_host(ssl_, s_.serverName.c_str());
    }
    if (SSL_connect(ssl_) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      error = std::string("TLS handshake failed: ") + text;
      return false;
    }
    return true;
  }

  void close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
      const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), chunk)
                                     : ::send(fd_, bytes.data(), static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends what arrives to buf_; false at the end of the stream or a timeout.
  bool more() {
    char tmp[16384];
    const long n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // One answer with a Content-Length (the adapter's answers all have one).
  bool readAnswer(testing::write::HttpAnswer& a, bool& keep) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > (64 << 10) || !more()) return false;
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.size() < 12) return false;
    a.status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    keep = true;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      const size_t e = std::min(head.find("\r\n", pos + 2), head.size());
      const std::string line = head.substr(pos + 2, e - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
        if (name == "connection" && value == "close") keep = false;
      }
      pos = e == head.size() ? std::string::npos : e;
    }
    if (length > (64u << 20)) return false;
    while (buf_.size() < length) {
      if (!more()) return false;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

  const ClientSettings& s_;
  const TlsContext* tls_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace lpa::bench
