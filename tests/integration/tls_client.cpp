/*
 * Makes one blocking exchange per call over a new loopback connection: send the request, read
 * until the server closes, then take the status from what came. A failed connect or handshake
 * leaves the response empty and the status 0, with no error reported. Reading ends only at a
 * close, an error or a timeout, so a `raw` request should ask for Connection: close as the built
 * one does.
 */
#include "integration/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace lpa::test {
namespace {

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Ten seconds for each wait, not for the whole exchange.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int statusOf(const std::string& response) {
  // "HTTP/1.1 200" is 12 characters long and its code starts at offset 9.
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::atoi(response.c_str() + 9);
}

std::string request(const TlsGet& get) {
  if (!get.raw.empty()) return get.raw;
  return "GET " + get.path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + get.extraHeaders + "\r\n";
}

}  // namespace

TlsAnswer tlsGet(uint16_t port, const TlsGet& get) {
  TlsAnswer answer;
  int fd = connectLoopback(port);
  if (fd < 0) return answer;
  if (get.plain) {
    std::string req = request(get);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.response.append(buf, static_cast<size_t>(n));
    ::close(fd);
    answer.status = statusOf(answer.response);
    return answer;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Level 0 lets the library offer TLS 1.0 and 1.1, so that a refusal of an old version comes from
  // the server and not from this client.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  if (get.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), get.maxVersion);
  if (!get.caFile.empty()) {
    SSL_CTX_load_verify_locations(ctx.get(), get.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!get.certFile.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx.get(), get.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), get.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  // ALPN's wire form: a length byte, 8, then the eight characters of the name.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // The SSL object does not own a descriptor set this way, so it is closed by hand below.
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  SSL_set1_host(ssl.get(), "localhost");
  if (SSL_connect(ssl.get()) == 1) {
    if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
      BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(peer), nullptr);
      char* hex = BN_bn2hex(bn);
      answer.serverSerial = hex;
      OPENSSL_free(hex);
      BN_free(bn);
      X509_free(peer);
    }
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &protoLen);
    answer.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
    std::string req = request(get);
    // In TLS 1.3 the client's handshake can finish before the server has judged its certificate; a
    // refusal then shows as a failed read, and the status stays 0.
    if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size())) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) answer.response.append(buf, static_cast<size_t>(n));
    }
  }
  ERR_clear_error();
  ::close(fd);
  answer.status = statusOf(answer.response);
  return answer;
}

}  // namespace lpa::test
