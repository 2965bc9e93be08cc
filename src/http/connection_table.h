// The admission bookkeeping of a listener: its open connections, and among
// them the ones that may be closed to make room near the descriptor limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace lpa::http {

class Connection;

// The open connections of a listener, and among them the ones that may be
// closed to make room: the idle ones (waiting for the first byte of a
// request) in the order they became idle, and the ones still receiving a
// request in the order their requests began. A connection whose request
// runs in a handler is neither.
class ConnectionTable {
 public:
  using List = std::list<std::weak_ptr<Connection>>;

  void add(const std::shared_ptr<Connection>& c);
  void remove(Connection& c);
  void markIdle(const std::shared_ptr<Connection>& c);
  // False when the connection was taken for closing meanwhile.
  bool leaveIdle(Connection& c);
  void markReceiving(const std::shared_ptr<Connection>& c);
  // False when the connection was taken for closing meanwhile.
  bool leaveReceiving(Connection& c);
  // The connection to close for room, no longer counted as open: the one
  // idle for longest, else the one whose request has been arriving for
  // longest (the slowest sender: an honest request arrives in moments).
  // Empty if every connection is in a handler.
  std::shared_ptr<Connection> takeForClosing();
  bool hasClosable() const;
  // Open connections not yet taken for closing (without the lock: a count
  // of a moment ago).
  size_t open() const;
  // Every connection ends (the listener stops).
  void stopAll();
  // Every connection is told the listener drains (see Connection::drain).
  void drainAll();
  // Connections not yet ended, those taken for closing included.
  size_t size() const;
  // Runs, under the table's lock, whenever a connection has left or has
  // become one that may be closed: room for a new one.
  void onRoom(std::function<void()> f);

 private:
  // Caller holds the lock.
  static void unlist(List& list, std::optional<List::iterator>& pos);

  mutable std::mutex mu_;
  List all_, idle_, receiving_;
  // Changed under the lock; read without it (every request asks).
  std::atomic<size_t> open_{0};
  size_t size_ = 0;
  std::function<void()> onRoom_;
};

}  // namespace lpa::http
