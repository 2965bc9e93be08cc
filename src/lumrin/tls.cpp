#include "lumrin/tls.h"

namespace lpa::lumrin {

namespace {
// A path that never exists: naming it as a root or client certificate file
// keeps the client library from picking up the files of ~/.postgresql.
constexpr const char* kNoFile = "/nonexistent/.lumrin-no-file";
}  // namespace

void applyEndpointTls(ConnSettings& s, bool allowInsecure) {
  TlsSettings t;
  if (allowInsecure) {
    t.mode = "require";
    t.rootCert = kNoFile;
  } else {
    t.mode = "verify-full";
    t.rootCert = s.operatorRootCert.empty() ? kSystemRootCerts : s.operatorRootCert;
  }
  t.cert = kNoFile;
  t.key = kNoFile;
  t.sni = "1";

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

}  // namespace lpa::lumrin
