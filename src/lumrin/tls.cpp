#include "lumrin/tls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lpa::lumrin {

namespace {
// A path that never exists: naming it as a root or client certificate file
// keeps the client library from picking up the files of ~/.postgresql.
constexpr const char* kNoFile = "/nonexistent/.lumrin-no-file";

bool isLiteralAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
}  // namespace

std::shared_ptr<TrustStore> systemTrustStore() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR; a missing file or directory
  // simply contributes no certificates.
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  return std::shared_ptr<TrustStore>(store, [](TrustStore* s) { X509_STORE_free(s); });
}

void applyEndpointTls(ConnSettings& s, bool allowInsecure) {
  // The client library verifies nothing ("require" without root
  // certificates); the connect checks the chain itself right after the
  // handshake, before anything of the login is sent. Built in one piece:
  // GCC 12 at -O3 sees an overlap that is not there in assigning short
  // literals to the members one by one (-Wrestrict).
  const TlsSettings t{.mode = "require",
                      .trust = allowInsecure ? nullptr : systemTrustStore(),
                      .rootCert = kNoFile,
                      .cert = kNoFile,
                      .key = kNoFile,
                      .keyPassword = {},
                      .sni = "1"};

  std::vector<Attempt> out;
  for (const auto& a : s.attempts) {
    if (a.isSocketDir()) {
      out.push_back(a);
      continue;
    }
    // One attempt per host entry: the TLS and plain attempts of a TLS mode
    // collapse into a single TLS attempt.
    if (!out.empty() && out.back().host == a.host && out.back().port == a.port) continue;
    Attempt x = a;
    x.tls = t;
    out.push_back(std::move(x));
  }
  s.attempts = std::move(out);
}

void releaseThreadCryptoState() { OPENSSL_thread_stop(); }

Status verifyServerCertificate(PGconn* conn, const std::string& host, TrustStore* trust) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  if (!ssl) return Error("certificate verify failed: no TLS session");
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return Error("certificate verify failed: the server presented no certificate");
  if (!trust) return Error("certificate verify failed: no trusted certificates");
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trust, leaf, SSL_get_peer_cert_chain(ssl)) != 1) {
    ERR_clear_error();
    return Error("certificate verify failed: out of memory");
  }
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  int set = 0;
  if (isLiteralAddress(host)) {
    set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (set != 1) {
    ERR_clear_error();
    return Error("certificate verify failed: invalid server name");
  }
  int ok = X509_verify_cert(ctx.get());
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok != 1) return Error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(code));
  return Status::ok();
}

}  // namespace lpa::lumrin
