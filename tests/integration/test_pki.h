// Test certificates made with the openssl program at test time: a CA, a
// server certificate for localhost and 127.0.0.1, a client certificate, and
// a second CA with a client certificate of its own.
#pragma once

#include <optional>
#include <string>

namespace lpa::test {

struct TestPki {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
  std::string otherCaCert, otherCaKey;
  std::string otherClientCert, otherClientKey;
};

// Makes them all in `dir` (created); none when openssl fails.
std::optional<TestPki> makeTestPki(const std::string& dir);

// A key and a certificate signed by the CA whose files are given, for the
// names localhost and 127.0.0.1 (a server's) or for `commonName` alone.
bool makeSignedCert(const std::string& caCert, const std::string& caKey, const std::string& cert,
                    const std::string& key, const std::string& commonName, bool server);

// The serial number of a certificate file, as openssl prints it.
std::string certSerial(const std::string& cert);

}  // namespace lpa::test
