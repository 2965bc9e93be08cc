// A blocking HTTPS client for tests: one GET over TLS (or plain HTTP to a
// TLS port), with the client certificate and the protocol versions a case
// asks for, every wait bounded.
#pragma once

#include <cstdint>
#include <string>

namespace lpa::test {

struct TlsGet {
  std::string path = "/metrics";
  std::string caFile;             // trusted for the server's certificate
  std::string certFile, keyFile;  // the client's certificate, if any
  int maxVersion = 0;             // TLS1_1_VERSION, ...; 0: the library's
  bool plain = false;             // plain HTTP to the port
  std::string extraHeaders;       // "Name: value\r\n" each
  std::string raw;                // sent instead of the GET when not empty
};

struct TlsAnswer {
  int status = 0;            // 0: the handshake was refused, or no answer came
  std::string response;      // the answer as received, decrypted
  std::string serverSerial;  // the serial of the server's certificate, in hex
  std::string alpn;          // the protocol ALPN chose
};

TlsAnswer tlsGet(uint16_t port, const TlsGet& get);

}  // namespace lpa::test
