// The share of the listener's body budget that one request's body holds:
// taken in steps as the body arrives (double what it holds, at least the
// bytes at hand and a first step more, at most the whole body), each step
// taken at once when it is free, else waited for in line for a bounded time
// (then the request is answered 503), and given back when the request is
// done with.
//
// Ownership: the reservation belongs to its connection and is touched only
// by the turn-holder (the I/O thread while the request is read, the worker
// that reads the next request at hand). A grant that comes while it waits
// runs on the releasing thread, which only posts to the socket's executor;
// the bookkeeping of the grant happens there.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/byte_budget.h"

namespace lpa::http {

class BodyReservation {
 public:
  using Executor = boost::asio::ip::tcp::socket::executor_type;

  BodyReservation(ByteBudget& budget, const Executor& exec);
  // Gives back what it holds; a grant still on its way after the owner let
  // go is given back by the grant itself.
  ~BodyReservation();
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // The body about to be read: its announced length, else the body limit.
  void expect(uint64_t total) { total_ = total; }
  size_t held() const { return held_; }
  size_t capacity() const { return static_cast<size_t>(budget_.capacity()); }

  // What the body should hold before its next read when `have` bytes of it
  // are at hand: double what it holds, at least `have` and a first step
  // more, at most the whole body.
  size_t target(uint64_t have) const;
  // What it must grow to before its next read, if it must: once what it has
  // comes near what it holds, unless it holds all it may.
  std::optional<size_t> step(uint64_t have) const;
  // The most the next read may take (at most `read`): within what it holds,
  // unless it holds all it may.
  size_t readRoom(uint64_t have, size_t read) const;
  // It holds its whole length, or all of the budget.
  bool holdsAll() const;

  // Holds `total` bytes (at most the capacity) if it holds them already or
  // they are free now; false otherwise, nothing taken.
  bool tryHold(size_t total);
  // Waits in line for the rest of `total` (at most the capacity): `granted`
  // runs on the executor once they are held, `timedOut` when `bound` has
  // passed first (then cancel() tells whether they came after all).
  // `owner` is kept alive meanwhile.
  void wait(size_t total, std::chrono::milliseconds bound, const std::shared_ptr<void>& owner,
            std::function<void()> granted, std::function<void()> timedOut);
  // Takes the waiting request out of the line: false when it was granted
  // meanwhile (the grant is on its way).
  bool cancel();
  // How long the last wait took.
  std::chrono::steady_clock::duration waited() const { return std::chrono::steady_clock::now() - waitStart_; }
  // Ends any wait and gives back all it holds (the connection closes).
  void abandon();
  void release();

 private:
  ByteBudget& budget_;
  boost::asio::steady_timer timer_;
  uint64_t total_ = 0;
  size_t held_ = 0;
  size_t pending_ = 0;
  ByteBudget::WaiterPtr waiter_;
  std::chrono::steady_clock::time_point waitStart_;
};

}  // namespace lpa::http
