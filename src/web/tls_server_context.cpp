/*
 * Builds the server's TLS context from the decoded settings; a bad combination, an unreadable file
 * or an unknown name gives an error instead of a partly configured context. The steps run from the
 * certificate and its key, through protocol versions, suites and curves, to client certificates
 * and ALPN. Configured names pass through small tables to OpenSSL's spelling. Failure reasons come
 * from OpenSSL's per-thread error queue, so stale entries are cleared before they can be mistaken
 * for a new cause.
 */
#include "web/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <string_view>
#include <utility>

#include "common/file.h"

namespace lpa::web {
namespace ssl = boost::asio::ssl;

namespace {

struct NamePair {
  std::string_view file, openssl;
};

// The TLS 1.2 and older suites the file may name (TLS 1.3's are not chosen).
constexpr std::array<NamePair, 20> kCiphers = {{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
}};

constexpr std::array<NamePair, 4> kCurves = {{
    {"X25519", "X25519"},
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
}};

// OpenSSL's version constants rise with the protocol version, so the caller can compare the
// results as numbers.
std::optional<int> tlsVersion(std::string_view name) {
  if (name == "TLS10") return TLS1_VERSION;
  if (name == "TLS11") return TLS1_1_VERSION;
  if (name == "TLS12") return TLS1_2_VERSION;
  if (name == "TLS13") return TLS1_3_VERSION;
  return std::nullopt;
}

// The reason OpenSSL gives for its last failure, its queue emptied.
std::string sslReason(std::string_view fallback) {
  // Looks at the newest entry; a code without a reason text leaves `out` empty, which selects the
  // fallback just as an empty queue does.
  unsigned long code = ERR_peek_last_error();
  std::string out = code != 0 ? ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code) : "" : "";
  ERR_clear_error();
  return out.empty() ? std::string(fallback) : out;
}

// Returning 1 overrides the outcome of chain verification, so the handshake goes on with a
// certificate from any issuer.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
                 void*) {
  // ALPN wire form: a length byte, here 8, then the eight characters of the name. Static because
  // `chosen` may point into it after the function returns.
  static constexpr unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // Without a common protocol the handshake continues with no ALPN answer; `*out` is left alone,
  // since `chosen` may then hold a protocol that was not agreed.
  if (SSL_select_next_proto(&chosen, outLen, kProto, sizeof kProto, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Inline text wins and names no file. A file is named before it is read, so `named` holds it even
// when reading fails.
Result<std::string> pem(const std::string& inlineText, const std::string& fileName, std::vector<std::string>& named) {
  if (!inlineText.empty()) return inlineText;
  named.push_back(fileName);
  return readWholeFile(fileName);
}

}  // namespace

std::optional<std::string> openSslCipherName(const std::string& name) {
  for (const NamePair& p : kCiphers) {
    if (p.file == name) return std::string(p.openssl);
  }
  return std::nullopt;
}

// Success with a null pointer means TLS is not configured. Files are appended to `named` as they
// are reached, so after an early error it has gained only those tried so far.
Result<std::shared_ptr<ssl::context>> makeTlsServerContext(const TlsServerFile& f, std::vector<std::string>& named) {
  const bool hasCert = !f.certFile.empty() || !f.cert.empty();
  const bool hasKey = !f.keyFile.empty() || !f.key.empty();
  if (!f.certFile.empty() && !f.cert.empty()) return Error("cert and cert_file are mutually exclusive");
  if (!f.keyFile.empty() && !f.key.empty()) return Error("key and key_file are mutually exclusive");
  if (!hasCert && !hasKey) {
    if (!f.clientCaFile.empty() || !f.clientAuthType.empty())
      return Error("client certificates configured without cert_file and key_file");
    return std::shared_ptr<ssl::context>();
  }
  if (!hasCert) return Error("missing cert_file");
  if (!hasKey) return Error("missing key_file");

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  boost::system::error_code ec;

  Result<std::string> certPem = pem(f.cert, f.certFile, named);
  if (!certPem) return wrap("failed to load X509KeyPair", certPem.error());
  Result<std::string> keyPem = pem(f.key, f.keyFile, named);
  if (!keyPem) return wrap("failed to load X509KeyPair", keyPem.error());
  // Drops errors left on this thread by earlier calls, which sslReason() could otherwise report as
  // the cause.
  ERR_clear_error();
  if (ctx->use_certificate_chain(boost::asio::buffer(*certPem), ec); ec)
    return Error("failed to load X509KeyPair: certificate: " + sslReason(ec.message()));
  if (ctx->use_private_key(boost::asio::buffer(*keyPem), ssl::context::pem, ec); ec)
    return Error("failed to load X509KeyPair: private key: " + sslReason(ec.message()));
  if (SSL_CTX_check_private_key(native) != 1)
    return Error("failed to load X509KeyPair: private key does not match public key");

  // A maximum of 0 sets no upper limit: OpenSSL then allows its highest version.
  int minV = TLS1_2_VERSION, maxV = 0;
  if (!f.minVersion.empty()) {
    auto v = tlsVersion(f.minVersion);
    if (!v) return Error("unknown TLS version: " + f.minVersion);
    minV = *v;
  }
  if (!f.maxVersion.empty()) {
    auto v = tlsVersion(f.maxVersion);
    if (!v) return Error("unknown TLS version: " + f.maxVersion);
    maxV = *v;
  }
  // With min_version unset, a max_version of TLS11 fails here, because the minimum starts at TLS
  // 1.2.
  if (maxV != 0 && maxV < minV) return Error("max_version is below min_version");
  if (minV < TLS1_2_VERSION) {
    // OpenSSL's default security level refuses the older protocols outright.
    SSL_CTX_set_security_level(native, 0);
  }
  SSL_CTX_set_min_proto_version(native, minV);
  SSL_CTX_set_max_proto_version(native, maxV);

  // Unknown names are refused here because OpenSSL skips those it does not know as long as a
  // usable suite is left. TLS_RSA_WITH_AES_128_CBC_SHA followed by TLS_RSA_WITH_AES_256_CBC_SHA
  // gives "AES128-SHA:AES256-SHA"; the TLS 1.3 suites stay as they were.
  if (!f.cipherSuites.empty()) {
    std::string list;
    for (const std::string& c : f.cipherSuites) {
      auto name = openSslCipherName(c);
      if (!name) return Error("unknown cipher: " + c);
      if (!list.empty()) list += ':';
      list += *name;
    }
    if (SSL_CTX_set_cipher_list(native, list.c_str()) != 1)
      return Error("cipher_suites: " + sslReason("no usable cipher suite"));
  }
  if (!f.curvePreferences.empty()) {
    std::string list;
    for (const std::string& c : f.curvePreferences) {
      const NamePair* found = nullptr;
      for (const NamePair& p : kCurves) {
        if (p.file == c) found = &p;
      }
      if (found == nullptr) return Error("unknown curve: " + c);
      if (!list.empty()) list += ':';
      list += found->openssl;
    }
    if (SSL_CTX_set1_groups_list(native, list.c_str()) != 1)
      return Error("curve_preferences: " + sslReason("no usable curve"));
  }
  if (f.preferServerCipherSuites) SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);

  std::string authType = f.clientAuthType;
  // A CA file alone implies the strictest mode; with neither setting, no certificate is asked for.
  if (authType.empty()) authType = f.clientCaFile.empty() ? "NoClientCert" : "RequireAndVerifyClientCert";
  bool verifies = false;
  if (authType == "NoClientCert") {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  } else if (authType == "RequestClientCert") {
    // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one through;
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT in the Require modes ends that handshake.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, acceptAnyCertificate);
  } else if (authType == "RequireAnyClientCert") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  } else if (authType == "VerifyClientCertIfGiven") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    verifies = true;
  } else if (authType == "RequireAndVerifyClientCert") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    verifies = true;
  } else {
    return Error("invalid ClientAuth: " + authType);
  }
  if (!f.clientCaFile.empty()) {
    if (authType == "NoClientCert") return Error("Client CA's have been configured without a Client Auth Policy");
    Result<std::string> ca = readWholeFile(f.clientCaFile);
    named.push_back(f.clientCaFile);
    if (!ca) return wrap("client_ca_file", ca.error());
    if (ctx->add_certificate_authority(boost::asio::buffer(*ca), ec); ec)
      return Error("client_ca_file " + f.clientCaFile + ": " + sslReason(ec.message()));
    // The CA added above decides which chains verify; this list only holds the CA names sent to
    // clients to help them choose a certificate. The context takes ownership of it. A null result
    // is not treated as an error, so whatever it queued is dropped.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(f.clientCaFile.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(native, names);
    ERR_clear_error();
  } else if (verifies) {
    // The CA file is the only source of trusted issuers here, so a verifying mode without one
    // would have nothing to check a certificate against.
    return Error("client_auth_type " + authType + " needs client_ca_file");
  }
  SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  return ctx;
}

}  // namespace lpa::web
