// One accepted connection, served without a thread of its own: its requests
// are read asynchronously on an I/O thread (headers and body complete and
// within their limits) and each complete request is handed to a worker that
// runs the handler and writes the answer (or, for the routes that never
// block, served on the I/O thread itself); then the connection waits,
// costing no thread, for the next request. The socket stays in its I/O
// thread's reactor for its whole life.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
#include "http/body_pace.h"
#include "http/connection_policy.h"
#include "http/connection_table.h"
#include "http/handler.h"
#include "http/limits.h"
#include "http/request_gate.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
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

class ReceivedRequest;

// Who owns what, when. The connection has one turn-holder at a time, and
// only the turn-holder touches the socket, the timers, the read buffer, the
// parser, the body's pace and budget and phase_:
//   - its I/O thread (the socket's executor) while the request is read
//     (phase idle, reading, waitingBudget), while an answer made there is
//     sent and while the connection lingers and closes;
//   - the worker that runs the handler (phase handling), from the submit in
//     dispatch() until the afterResponse() it posts back; it writes the
//     answer on the descriptor and may read the next request without
//     waiting (nextRequestAtHand), with no asynchronous operation pending.
// The handing over is the worker pool's queue one way and a post to the
// executor the other, so each side sees what the other wrote. Other threads
// only set stopping_ (atomic), read ctx->draining (atomic), shut the
// descriptor down (stop) and post to the executor (stop, evict, drain),
// whose handlers look at phase_ there; a budget grant comes back the same
// way. The table's positions (tablePos_, ...) are the table's, under its
// lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `policy`: the TLS context and response header fields the connection
  // keeps for its life (null: plain HTTP, no header added).
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServeContext> ctx,
             std::shared_ptr<const ConnectionPolicy> policy = nullptr);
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
  enum class Phase { idle, reading, waitingBudget, handling, closing, closed };

  void handshakeStep();
  void handshakeRead();
  void handshakeDone();
  void handshakeFailed(std::string_view why);
  void refusePlainHttp();
  void awaitRequest();
  void onReadable(const boost::system::error_code& ec);
  void freshRequest();
  void beginRequest();
  void onHeader(const boost::system::error_code& ec);
  void headerComplete();
  void checkSlowly();
  void afterSlowCheck(bool passed);
  void admitted();
  void refuse();
  void reserveBody(size_t total, void (Connection::*next)());
  void onBudgetGranted();
  void onBudgetTimeout(const boost::system::error_code& ec);
  void sendContinue();
  size_t budgetTarget() const;
  size_t budgetTarget(uint64_t have) const;
  void parseBufferedBody(boost::system::error_code& ec);
  std::optional<size_t> budgetStep() const;
  size_t bodyReadRoom() const;
  bool holdsAllBudget() const;
  void readBody();
  void armBody();
  void onBody(const boost::system::error_code& ec);
  void bodyFailed(const boost::system::error_code& ec);
  void dispatch(std::optional<Error> bodyError);
  bool servesInline(const ReceivedRequest& request) const;
  void serveInline(std::shared_ptr<ReceivedRequest> request, const ResponseSettings& rs);
  ResponseSettings responseSettings(bool broken) const;
  std::shared_ptr<ReceivedRequest> nextRequestAtHand(ResponseSettings& rs);
  bool readBodyAtHand();
  void resumeBody();
  void listReceiving();
  void runHandler(ConnectionResponseWriter& response, Request& request);
  void afterResponse(bool keepAlive);
  void reject(int status, std::string_view text);
  void sendAndClose(std::shared_ptr<std::string> msg);
  void reportRefused(std::string_view target, int status);
  void lingerClose();
  void lingerRead();
  void close();
  void arm(std::chrono::milliseconds after);
  void armAt(std::chrono::steady_clock::time_point at);
  void disarm();
  void releaseBudget();

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const ConnectionPolicy> policy_;
  // The TLS session, when the policy has a context; io_ reads and writes
  // through it once its handshake is done.
  std::unique_ptr<TlsSession> tls_;
  Transport io_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer budgetTimer_;
  std::shared_ptr<ServeContext> ctx_;
  std::shared_ptr<const RequestGate> gate_;  // set in start(), then only read
  const int fd_;
  // A worker began the body of the next request and left the rest to the
  // I/O thread; the request's header is in the parser.
  bool bodyPending_ = false;
  // Listed in the table as receiving its request (not so for a request
  // whole in the first bytes read).
  bool listedReceiving_ = false;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::reading;
  std::atomic<bool> stopping_{false};
  bool timedOut_ = false;
  uint64_t timerGen_ = 0;
  bool continueSent_ = false;
  uint64_t bodyTotal_ = 0;  // the announced length, else the body limit
  BodyPace pace_;
  std::chrono::steady_clock::time_point budgetWaitStart_;
  BodyPace::Limit bodyLimitHit_ = BodyPace::Limit::stall;
  size_t heldBudget_ = 0;
  size_t pendingBudget_ = 0;
  ByteBudget::WaiterPtr waiter_;
  void (Connection::*afterBudget_)() = nullptr;
  std::string lingerBuf_;
  size_t lingered_ = 0;
  // Guarded by the table's lock.
  std::optional<ConnectionTable::List::iterator> tablePos_, idlePos_, receivingPos_;
  bool taken_ = false;
};

}  // namespace lpa::http
