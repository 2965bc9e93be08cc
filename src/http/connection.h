// One accepted connection, served without a thread of its own: its requests
// are read asynchronously on an I/O thread (headers and body complete and
// within their limits) and each complete request is handed to a worker that
// runs the handler and writes the answer; then the connection waits, costing
// no thread, for the next request.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_budget.h"
#include "common/thread_pool.h"
#include "http/handler.h"
#include "http/limits.h"
#include "http/request_parser.h"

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
  std::chrono::milliseconds writeStallTimeout = kWriteStallTimeout;
  size_t descriptorReserve = kDescriptorReserve;
  unsigned ioThreads = kIoThreads;
  size_t maxWorkers = kMaxWorkers;
  std::chrono::milliseconds workerIdle = kWorkerIdle;
};

class Connection;

// The open connections of a listener, and among them the idle ones (waiting
// for the first byte of a request) in the order they became idle.
class ConnectionTable {
 public:
  using List = std::list<std::weak_ptr<Connection>>;

  void add(const std::shared_ptr<Connection>& c);
  void remove(Connection& c);
  void markIdle(const std::shared_ptr<Connection>& c);
  // False when the connection was taken for closing meanwhile.
  bool leaveIdle(Connection& c);
  // The connection idle for longest, no longer counted as open; empty if none.
  std::shared_ptr<Connection> takeOldestIdle();
  bool hasIdle() const;
  // Open connections not yet taken for closing.
  size_t open() const;
  // Every connection ends (the listener stops).
  void stopAll();
  // Runs, under the table's lock, whenever a connection has left or become
  // idle: room for a new one.
  void onRoom(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  List all_, idle_;
  size_t open_ = 0;
  std::function<void()> onRoom_;
};

// What the connections of one listener share.
struct ServeContext {
  ConnectionSettings settings;
  std::shared_ptr<const Handler> handler;
  ThreadPool* workers = nullptr;  // owned by the listener, outlives the connections' work
  ByteBudget budget{kBodyBudget};
  ConnectionTable table;

  explicit ServeContext(const ConnectionSettings& s) : settings(s), budget(s.bodyBudget) {}
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServeContext> ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers with the table and begins serving on the socket's executor.
  void start();
  // From any thread: ends the connection if it is idle (descriptor pressure).
  void evict();
  // From any thread, under the table's lock: ends the connection.
  void stop();

 private:
  friend class ConnectionTable;
  enum class Phase { idle, reading, waitingBudget, handling, closing, closed };

  void awaitRequest();
  void onReadable(const boost::system::error_code& ec);
  void beginRequest();
  void onHeader(const boost::system::error_code& ec);
  void reserveBody(size_t total, void (Connection::*next)());
  void onBudgetGranted();
  void onBudgetTimeout(const boost::system::error_code& ec);
  void sendContinue();
  void readBody();
  void onBody(const boost::system::error_code& ec);
  void dispatch(std::optional<Error> bodyError);
  void afterResponse(bool keepAlive);
  void reject(int status, std::string_view text);
  void lingerClose();
  void lingerRead();
  void close();
  void arm(std::chrono::milliseconds after);
  void disarm();
  void releaseBudget();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer budgetTimer_;
  std::shared_ptr<ServeContext> ctx_;
  const int fd_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::reading;
  std::atomic<bool> stopping_{false};
  bool timedOut_ = false;
  uint64_t timerGen_ = 0;
  bool continueSent_ = false;
  size_t heldBudget_ = 0;
  size_t pendingBudget_ = 0;
  ByteBudget::WaiterPtr waiter_;
  void (Connection::*afterBudget_)() = nullptr;
  std::string lingerBuf_;
  size_t lingered_ = 0;
  // Guarded by the table's lock.
  std::optional<ConnectionTable::List::iterator> tablePos_, idlePos_;
  bool taken_ = false;
};

}  // namespace lpa::http
