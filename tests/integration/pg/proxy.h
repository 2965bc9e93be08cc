// A PostgreSQL wire-protocol proxy for the integration tests. It listens on
// 127.0.0.1 (port 0, see port()) and forwards every connection to a real
// server, on a thread of its own.
//
// It follows the message framing in both directions (the untyped start-up
// packets, then typed messages) and
// - rewrites the text of Query and Parse messages for the stand-in server
//   (rewriteStatement below), reading literals as the server reads them (it
//   follows the server's reports of standard_conforming_strings);
// - can inject faults, switchable at any time from any thread.
//
// Once a connection has switched to TLS (the proxy passed the SSLRequest on
// and the server answered 'S'), its bytes are opaque: no rewriting, no
// Execute faults, no statement counting; refusal, drops and stalls still
// apply. Tests of the read path therefore connect without TLS, or let the
// proxy refuse TLS (setSslAnswer(SslAnswer::Refuse)).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lpa::testing {

// Rewrites a statement for the stand-in server, outside literals, quoted
// identifiers, comments and dollar-quoted text; everything else is copied
// unchanged:
// - the json subscript labels['a\'b'] becomes (labels->>'a\'b'), and a
//   qualified column (m.labels['x']) becomes (m.labels->>'x');
// - a regular-expression match against a literal, x ~ '<re>' or
//   x !~ '<re>', matches the whole text, as the adapter's matchers mean it:
//   x ~ ('^(?:' || '<re>' || ')$').
// Literals are kept byte for byte. `backslashLiterals` says whether a
// backslash escapes the next character in a plain '...' literal (the
// server's standard_conforming_strings off); in E'...' it always does.
std::string rewriteStatement(std::string_view sql, bool backslashLiterals = true);

// How the proxy answers a client's SSLRequest.
enum class SslAnswer {
  PassThrough,  // forward it; the server decides
  Refuse,       // answer 'N' itself; the client may go on without TLS
  Garbage,      // answer the byte 'X', which no client accepts
};

// Which bytes a stall holds back.
enum class StallMode {
  ServerToClient,  // server -> client only
  Both,            // both directions
};

// Fails an Execute. The proxy sends the server that Execute with the portal
// name "lpa_proxy_fault" instead of the client's, so the server really fails
// it ("portal does not exist") and, as after any error, skips the client's
// remaining messages up to the next Sync; the ErrorResponse it sends is
// rewritten to carry `sqlstate` and `message` (severity ERROR). So the
// client sees exactly what a real failing Execute shows: the responses of
// the messages before it, one ErrorResponse in place of its result, and
// ReadyForQuery after its Sync; the server executed nothing from the failed
// Execute to the Sync. Limits: only extended-protocol Executes count (not
// simple Query messages), and not on TLS connections.
struct ExecuteFault {
  int nth = 1;  // the nth Execute counted from arming (1-based)
  std::string sqlstate = "XX000";
  std::string message = "injected fault";
  // true: count per connection (each connection open now or later fails its
  // own nth Execute once); false: count over all connections, fail once.
  bool perConnection = true;
};

class PgProxy {
 public:
  // Starts listening; forwards to targetHost:targetPort (a numeric address).
  static Result<std::unique_ptr<PgProxy>> start(const std::string& targetHost, int targetPort);
  // The same, refusing TLS, so that the proxy sees (and rewrites) every
  // message of the connections it forwards.
  static Result<std::unique_ptr<PgProxy>> startPlain(const std::string& targetHost, int targetPort);
  ~PgProxy();
  PgProxy(const PgProxy&) = delete;
  PgProxy& operator=(const PgProxy&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }  // "127.0.0.1"

  // Fault switches. Each takes effect before it returns.
  void setRefuseConnections(bool refuse);  // accept and close at once
  void dropConnections();                  // close every open connection now
  // Forward at most `bytes` more bytes (in the directions of `mode`, summed
  // over all connections), then hold everything back until clearStall().
  void stallAfter(std::uint64_t bytes, StallMode mode = StallMode::ServerToClient);
  void clearStall();  // forward what was held back and go on
  void setSslAnswer(SslAnswer answer);
  void failExecute(ExecuteFault fault);
  void clearExecuteFault();
  // Swallows cancel requests: a connection that opens with one is held
  // open and never answered, and nothing reaches the server (as when a
  // balancer sends the cancel to another node). PQcancel on it blocks until
  // the proxy goes.
  void setSwallowCancels(bool swallow);

  // Counters since start.
  std::uint64_t connectionsAccepted() const { return accepted_.load(); }
  std::uint64_t openConnections() const { return open_.load(); }
  std::uint64_t bytesToServer() const { return bytesToServer_.load(); }
  std::uint64_t bytesToClient() const { return bytesToClient_.load(); }
  // Query or Parse messages whose text is exactly "-- ping".
  std::uint64_t pings() const { return pings_.load(); }
  // Query and Parse messages (a Query holding several statements counts once).
  std::uint64_t statements() const { return statements_.load(); }
  std::uint64_t executes() const { return executes_.load(); }
  std::uint64_t faultsInjected() const { return faults_.load(); }
  // Cancel requests seen, forwarded or swallowed.
  std::uint64_t cancelRequests() const { return cancels_.load(); }
  // The texts of the Query and Parse messages seen, as the client sent them
  // (before rewriting), oldest first; at most the last 10000.
  std::vector<std::string> statementTexts() const;

  struct Impl;

 private:
  PgProxy() = default;

  std::unique_ptr<Impl> impl_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;

  friend struct Impl;
  std::atomic<std::uint64_t> accepted_{0}, open_{0}, bytesToServer_{0}, bytesToClient_{0}, pings_{0}, statements_{0},
      executes_{0}, faults_{0}, cancels_{0};
  mutable std::mutex textsMu_;
  std::deque<std::string> texts_;
  void recordText(std::string_view text);
};

}  // namespace lpa::testing
