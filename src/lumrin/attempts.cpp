/*
 * Expands merged connection keys into a flat, ordered list of attempts. The mode is settled first,
 * then one set of TLS settings is built and its files are checked, and last each host gets its
 * port and one or two attempts with a copy of those settings. Any error ends the build, so a
 * caller gets the full list or none.
 */
#include "lumrin/attempts.h"

#include <set>
#include <string>

#include "common/file.h"

namespace lpa::lumrin {

namespace {

// Reads the file only to learn whether that works; the content is dropped and the settings keep
// the path.
Status checkReadable(const std::string& what, const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (!text) return Error("unable to read " + what + ": " + text.error().message);
  return Status::ok();
}

Result<TlsSettings> tlsFromKeys(const KeyMap& k) {
  TlsSettings t;
  t.rootCert = keyValue(k, "sslrootcert");
  t.cert = keyValue(k, "sslcert");
  t.key = keyValue(k, "sslkey");
  t.keyPassword = keyValue(k, "sslpassword");
  // Assigned only when given, so that an absent key leaves the default of TlsSettings in place.
  if (auto s = keyValue(k, "sslsni"); !s.empty()) t.sni = s;
  if (!t.rootCert.empty()) {
    if (auto st = checkReadable("CA file", t.rootCert); !st) return st.error();
  }
  // True when exactly one of the two is set; neither is fine and means no client certificate.
  if (t.cert.empty() != t.key.empty()) return Error(R"(both "sslcert" and "sslkey" are required)");
  if (!t.cert.empty()) {
    if (auto st = checkReadable("cert file", t.cert); !st) return st.error();
    if (auto st = checkReadable("key file", t.key); !st) return st.error();
  }
  return t;
}

}  // namespace

Result<std::vector<Attempt>> buildAttempts(const KeyMap& k, bool endpointTls) {
  std::string mode = keyValue(k, "sslmode");
  if (mode.empty()) mode = "prefer";
  // An endpoint with TLS of its own replaces the TLS part of every attempt:
  // the TLS keys are neither checked nor read.
  if (endpointTls) mode = "require";
  static const std::set<std::string> modes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
  if (!modes.count(mode)) return Error("sslmode is invalid");

  std::optional<TlsSettings> tls;
  if (endpointTls) {
    tls = TlsSettings{};
  } else if (mode != "disable") {
    auto t = tlsFromKeys(k);
    if (!t) return t.error();
    tls = std::move(t.value());
    // For the other modes the default of TlsSettings stays.
    if (mode == "verify-ca" || mode == "verify-full") tls->mode = mode;
  }

  auto hosts = splitList(keyValue(k, "host"));
  auto ports = splitList(keyValue(k, "port"));
  std::vector<Attempt> out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // A single port serves every host: hosts "a,b" with port "5432" give 5432 twice. At least one
    // port must be present when there is a host.
    const std::string& portText = i < ports.size() ? ports[i] : ports[0];
    // Parsed wider than a port so that the range check sees the real number; 70000 is refused
    // here, while a 16-bit cast would turn it into 4464.
    auto port = parseInteger<uint32_t>(portText);
    if (!port || *port < 1 || *port > 65535) return Error("invalid port: " + portText);
    Attempt a;
    a.host = hosts[i];
    a.port = static_cast<uint16_t>(*port);
    // A socket directory gets one plain attempt whatever the mode, even with endpointTls.
    if (a.isSocketDir() || mode == "disable") {
      out.push_back(a);
      continue;
    }
    // Copied before the TLS settings are assigned, so this one stays plain. With "prefer" and
    // hosts "a,b" the list is a with TLS, a plain, b with TLS, b plain.
    Attempt plain = a;
    a.tls = tls;
    // The TLS attempt of "allow" and "prefer" verifies nothing, even when a
    // root certificate file is at hand.
    if (mode == "allow" || mode == "prefer") a.tls->rootCert.clear();
    if (mode == "allow") {
      out.push_back(plain);
      out.push_back(a);
    } else if (mode == "prefer") {
      out.push_back(a);
      out.push_back(plain);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace lpa::lumrin
