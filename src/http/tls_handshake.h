// The TLS handshake of a connection on a TLS port, on its I/O thread: reads
// the client's records, hands them to the session and sends its answers,
// within the header time-out; a plain HTTP request instead of a handshake is
// answered in plain HTTP and the connection closed; a failed handshake is
// logged at debug level and ends its connection only. Once done, the
// connection reads its requests through the session.
//
// Ownership: runs on the I/O thread only, before any request is read (no
// worker holds the turn yet); it owns nothing but its steps, and works on
// the connection's socket, TLS session, timer and output.
#pragma once

#include <string_view>

namespace lpa::http {

class Connection;

class TlsHandshake {
 public:
  explicit TlsHandshake(Connection& c) : c_(c) {}
  // The session is made: the handshake begins (from a post to the executor).
  void begin();

 private:
  void step();
  void read();
  void done();
  void failed(std::string_view why);
  void refusePlainHttp();

  Connection& c_;
};

}  // namespace lpa::http
