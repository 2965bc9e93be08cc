// The admission bookkeeping of a listener: its open connections, and among
// them the ones that may be closed to make room near the descriptor limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace lpa::http {

class Connection;

// The open connections of a listener, and among them the ones that may be
// closed to make room: the idle ones (waiting for the first byte of a
// request), oldest idle first, and the ones still receiving a request,
// oldest request first. A connection whose request runs in a handler is
// neither.
//
// The list of connections changes under the table's lock, once per
// connection (add, remove). Where a connection stands (idle, receiving,
// neither, taken for closing) is its own atomic listing, with the moment
// it got there: every request changes it, on the connection's I/O thread,
// without the lock and without touching anything another connection
// touches; the rare look for one to close (takeForClosing, under the lock)
// reads them all and takes its pick by a compare-and-swap, so that of a
// connection leaving its listing and being taken, exactly one wins. The
// listing orders nothing else (what follows a take is posted to the
// connection's executor), so its operations are relaxed: they cost no
// fence, and no synchronisation record per connection under the thread
// sanitizer.
class ConnectionTable {
 public:
  struct Entry {
    std::weak_ptr<Connection> weak;
    // Alive while listed: a connection leaves the list, under the lock,
    // before its members go.
    Connection* raw;
  };
  using List = std::list<Entry>;

  // Where a connection stands (Connection::listing_).
  enum class Listing : uint8_t { none, idle, receiving, taken, gone };

  void add(const std::shared_ptr<Connection>& c);
  void remove(Connection& c);
  // On the connection's I/O thread.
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
  // Runs whenever a connection has left (under the table's lock) or has
  // become one that may be closed (on its I/O thread, without the lock):
  // room for a new one. Set and reset only while no I/O thread runs; it
  // must be quick.
  void onRoom(std::function<void()> f);

 private:
  // Moves the listing of `c` from `from` to `to`; false when it stood
  // elsewhere.
  static bool move(Connection& c, Listing from, Listing to);
  void room() const {
    if (onRoom_) onRoom_();
  }

  mutable std::mutex mu_;
  List all_;  // in the order they came
  // Changed under the lock or by a winning take; read without it (every
  // request asks).
  std::atomic<size_t> open_{0};
  std::atomic<size_t> size_{0};
  std::function<void()> onRoom_;
};

}  // namespace lpa::http
