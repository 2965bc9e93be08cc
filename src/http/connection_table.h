// The admission bookkeeping of a listener: its open connections, and among
// them the ones that may be closed to make room near the descriptor limit.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace lpa::http {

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

}  // namespace lpa::http
