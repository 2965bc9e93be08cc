// One accepted connection, served without a thread of its own: its requests
// are read asynchronously on an I/O thread (headers and body complete and
// within their limits) and each complete request is handed to a worker that
// runs the handler and writes the answer (or, for the routes that never
// block, served on the I/O thread itself); then the connection waits,
// costing no thread, for the next request. The socket stays in its I/O
// thread's reactor for its whole life.
//
// The connection is the small owner of the parts that do each job, and
// passes the turn between them: the TLS handshake (TlsHandshake), the
// request reader (RequestReader: header, gate, body and its budget), the
// serving of a complete request (RequestServer, with the worker's look for
// the next request, NextRequestAtHand), the one path every byte leaves by
// (ConnectionOutput) and the closing that lets the answer arrive
// (LingerClose).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_budget.h"
#include "common/thread_pool.h"
#include "http/connection_output.h"
#include "http/connection_policy.h"
#include "http/connection_table.h"
#include "http/handler.h"
#include "http/limits.h"
#include "http/linger_close.h"
#include "http/request_gate.h"
#include "http/request_reader.h"
#include "http/request_server.h"
#include "http/response_scratch.h"
#include "http/response_writer.h"
#include "http/tls_handshake.h"
#include "http/tls_session.h"
#include "http/transport.h"

namespace lpa::http {

struct ConnectionSettings {
  // Response bodies up to this size are buffered and sent with a
  // Content-Length; larger ones are streamed.
  size_t responseBufferSize = 64 * 1024;
  uint32_t headerLimit = kHeaderLimit;
  size_t fieldLimit = kFieldLimit;
  uint64_t bodyLimit = kBodyLimit;
  size_t bodyBudget = kBodyBudget;
  std::chrono::milliseconds budgetWait = kBudgetWait;
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds bodyStallTimeout = kBodyStallTimeout;
  uint64_t bodyMinRate = kBodyMinRate;  // 0: no minimum
  std::chrono::milliseconds bodyRateGrace = kBodyRateGrace;
  std::chrono::milliseconds bodyRateWindow = kBodyRateWindow;
  std::chrono::milliseconds bodyDeadline = kBodyDeadline;
  std::chrono::milliseconds writeStallTimeout = kWriteStallTimeout;
  size_t descriptorReserve = kDescriptorReserve;
  unsigned ioThreads = 0;  // 0: one per processor, within kMinIoThreads and kMaxIoThreads
  std::chrono::microseconds nextRequestWait = kNextRequestWait;
  size_t maxWorkers = kMaxWorkers;
  std::chrono::milliseconds workerIdle = kWorkerIdle;
  // Told of every request answered here rather than by the handler (413,
  // 431, 503, ...), with its target as received; requests whose request
  // line could not be read are not told. Runs on an I/O thread: it must be
  // quick and must not block.
  std::function<void(std::string_view target, int status)> onRefused;
  // Tells the paths whose handler may run on the I/O thread that read the
  // request, while at least kInlineMinConnections connections are open: a
  // handler that never blocks and answers small (the landing page). There
  // it costs no hand-off to a worker and no thread wake-up, and an I/O
  // thread serves many connections per wake-up; with few connections a
  // worker waiting on the connection answers sooner. Runs on an I/O thread.
  std::function<bool(std::string_view path)> runsInline;
  // Asked once per accepted connection for its TLS context and response
  // header fields, which it keeps for its life; null: plain HTTP.
  std::shared_ptr<ConnectionPolicySource> policy;
  // Asked once for each accepted connection, with its policy: the gate
  // that each of its requests must pass once its header is complete, before
  // any of its body is taken in (see RequestGate); null, or no function:
  // none. Runs on an I/O thread.
  std::function<std::shared_ptr<const RequestGate>(const std::shared_ptr<const ConnectionPolicy>& policy)> gateFor;
};

// What the connections of one listener share.
struct ServeContext {
  ConnectionSettings settings;
  std::shared_ptr<const Handler> handler;
  ThreadPool* workers = nullptr;  // owned by the listener, outlives the connections' work
  ByteBudget budget{kBodyBudget};
  ConnectionTable table;
  // The listener drains: no connection takes another request after the one
  // it is reading or serving (see Listener::drain).
  std::atomic<bool> draining{false};

  explicit ServeContext(const ConnectionSettings& s) : settings(s), budget(s.bodyBudget) {}
};

// The settings of the answer to the request in `parser`: `broken` when its
// body could not be read whole (the connection ends after the answer).
ResponseSettings responseSettingsFor(const RequestParser& parser, bool broken, const ServeContext& ctx,
                                     const ConnectionPolicy* policy);

// Who owns what, when. The connection has one turn-holder at a time, and
// only the turn-holder touches the socket, the timer, its request input
// (read buffer, parser, the body's pace and budget), its output and phase_:
//   - its I/O thread (the socket's executor) while the request is read
//     (phase idle, reading, waitingBudget), while an answer made there is
//     sent and while the connection lingers and closes;
//   - the worker that runs the handler (phase handling), from the submit in
//     RequestServer::serve until the afterResponse() it posts back; it writes
//     the answer on the descriptor and may read the next request without
//     waiting (NextRequestAtHand), with no asynchronous operation pending.
// The handing over is the worker pool's queue one way and a post to the
// executor the other, so each side sees what the other wrote. Other threads
// only set stopping_ (atomic), read ctx->draining (atomic), shut the
// descriptor down (stop) and post to the executor (stop, evict, drain),
// whose handlers look at phase_ there; a budget grant comes back the same
// way. The table's position (tablePos_) is the table's, under its lock;
// the listing (listing_, listedSince_) is changed by the table on the I/O
// thread, and taken for closing from another one (see ConnectionTable).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `policy`: the TLS context and response header fields the connection
  // keeps for its life (null: plain HTTP, no header added). `ioScratch`:
  // the response buffers of the socket's I/O thread, which outlive the
  // connection (null: none kept).
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServeContext> ctx,
             std::shared_ptr<const ConnectionPolicy> policy = nullptr, ResponseScratch* ioScratch = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers with the table and begins serving on the socket's executor.
  void start();
  // From any thread: ends the connection if it is idle (descriptor pressure).
  void evict();
  // From any thread, under the table's lock: ends the connection.
  void stop();
  // From any thread, under the table's lock, once ctx->draining is set: an
  // idle connection ends now; any other after the request at hand.
  void drain();

 private:
  friend class ConnectionTable;
  friend class TlsHandshake;
  friend class RequestReader;
  friend class RequestServer;
  friend class LingerClose;
  enum class Phase : uint8_t { idle, reading, waitingBudget, handling, closing, closed };

  // The turn passed between the parts, on the I/O thread.
  void awaitRequest() { reader_.await(); }
  // The request in the reader's parser is complete: it is served.
  void dispatch(std::optional<Error> bodyError);
  // The answer went out (`keepAlive`: another request may follow); with
  // `resume`, the worker began the next request's body.
  void afterResponse(bool keepAlive, bool resume = false);
  // Answers a request that cannot be served, then the connection ends.
  void reject(int status, std::string_view text);
  // Sends an answer made here, then lingers and closes.
  void sendAndClose(std::string msg);
  void reportRefused(std::string_view target, int status);
  // Among the connections that may be closed for room, as receiving a
  // request (see ConnectionTable::takeForClosing); leaving that list is
  // false when it was taken for closing meanwhile.
  void listReceiving();
  bool leaveReceiving();
  void close();
  void arm(std::chrono::milliseconds after);
  void armAt(std::chrono::steady_clock::time_point at);
  void disarm();
  std::shared_ptr<Connection> self() { return shared_from_this(); }

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const ConnectionPolicy> policy_;
  std::shared_ptr<ServeContext> ctx_;
  const int fd_;
  // The TLS session, when the policy has a context; io_ reads and output_
  // writes through it once its handshake is done.
  std::unique_ptr<TlsSession> tls_;
  Transport io_;
  ConnectionOutput output_;
  ResponseScratch* ioScratch_;  // null: each inline answer its own
  boost::asio::steady_timer deadline_;
  uint64_t timerGen_ = 0;
  Phase phase_ = Phase::reading;
  std::atomic<bool> stopping_{false};
  bool timedOut_ = false;
  // Listed in the table as receiving its request (not so for a request
  // whole in the first bytes read).
  bool listedReceiving_ = false;
  TlsHandshake handshake_;
  RequestReader reader_;
  RequestServer server_;
  LingerClose linger_;
  // Guarded by the table's lock.
  std::optional<ConnectionTable::List::iterator> tablePos_;
  std::atomic<ConnectionTable::Listing> listing_{ConnectionTable::Listing::none};
  std::atomic<int64_t> listedSince_{0};
};

}  // namespace lpa::http
