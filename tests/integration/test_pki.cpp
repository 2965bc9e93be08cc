/*
 * Runs the openssl program to make RSA keys and certificates that last two days. makeTestPki makes
 * both CAs before makeSignedCert signs anything, since each signing reads its CA's files. The
 * first command that fails ends the work, and files already made stay in the directory.
 */
#include "integration/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lpa::test {
namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool makeCa(const std::string& cert, const std::string& key, const std::string& name) {
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + key + " -out " +
             cert);
}

}  // namespace

bool makeSignedCert(const std::string& caCert, const std::string& caKey, const std::string& cert,
                    const std::string& key, const std::string& commonName, bool server) {
  const std::string csr = cert + ".csr", ext = cert + ".ext";
  {
    // The inner block closes the stream, so the extensions are in the file before openssl reads
    // it.
    std::ofstream f(ext, std::ios::trunc);
    // A server's names come from here and not from `commonName`; the key usage fits each
    // certificate for one role.
    f << (server ? "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                 : "extendedKeyUsage=clientAuth\n");
  }
  // The key and the request come first, as the second command signs that request. The serial lies
  // between 1 and 1,000,000.
  return run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + commonName + " -keyout " + key + " -out " + csr) &&
         run("openssl x509 -req -days 2 -set_serial " + std::to_string(std::rand() % 1000000 + 1) + " -in " + csr +
             " -CA " + caCert + " -CAkey " + caKey + " -out " + cert + " -extfile " + ext);
}

std::optional<TestPki> makeTestPki(const std::string& dir) {
  std::filesystem::create_directories(dir);
  TestPki p;
  p.dir = dir;
  auto at = [&](const char* n) { return dir + "/" + n; };
  p.caCert = at("ca.crt"), p.caKey = at("ca.key");
  p.serverCert = at("server.crt"), p.serverKey = at("server.key");
  p.clientCert = at("client.crt"), p.clientKey = at("client.key");
  p.otherCaCert = at("other-ca.crt"), p.otherCaKey = at("other-ca.key");
  p.otherClientCert = at("other-client.crt"), p.otherClientKey = at("other-client.key");
  if (!makeCa(p.caCert, p.caKey, "test-ca") || !makeCa(p.otherCaCert, p.otherCaKey, "other-ca")) return std::nullopt;
  if (!makeSignedCert(p.caCert, p.caKey, p.serverCert, p.serverKey, "localhost", true)) return std::nullopt;
  if (!makeSignedCert(p.caCert, p.caKey, p.clientCert, p.clientKey, "client", false)) return std::nullopt;
  // Well formed, but issued by a CA other than the first, so a server that trusts only the first
  // has that reason to refuse it.
  if (!makeSignedCert(p.otherCaCert, p.otherCaKey, p.otherClientCert, p.otherClientKey, "stranger", false))
    return std::nullopt;
  return p;
}

std::string certSerial(const std::string& cert) {
  std::string out;
  FILE* f = ::popen(("openssl x509 -noout -serial -in " + cert + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // "serial=0A1B" becomes "0A1B", the form tlsGet gives in serverSerial, so the two compare as
  // strings.
  if (out.starts_with("serial=")) out.erase(0, 7);
  return out;
}

}  // namespace lpa::test
