// The reclaimer: connections given up while the server still runs their
// command (a deadline, a client gone, a refusal in the middle of a result,
// a stop). Closing such a connection does not end the command on the
// server when the cancel request goes astray (a balancer that sends it to
// another node), so the connection stays open and counted against its pool
// until the server is done with it: its command is cancelled, and what the
// server still sends is read and dropped up to the end of the command
// (ReadyForQuery); the connection then goes back to its pool. One thread
// serves every connection handed in, with non-blocking reads; a connection
// whose server never finishes is closed after a bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_pool.h"
#include "lumrin/connection.h"

namespace lpa::lumrin {

// How long a connection given up may take to finish its command before it
// is closed regardless (the server may then still run it). Long enough for
// a long select to end by itself; short enough that a server gone silent
// (a path that died, a failover to another address) does not keep its pool
// full for long.
inline constexpr auto kReclaimLimit = std::chrono::seconds(60);

struct ReclaimerSettings {
  // Runs the cancel requests; none sent without it.
  std::shared_ptr<ThreadPool> cancels;
  Clock::duration limit = kReclaimLimit;
  // A cancel request not taken by the server in this time is logged as
  // failed (it goes on meanwhile).
  Clock::duration cancelLimit = std::chrono::seconds(2);
};

class Reclaimer {
 public:
  // Called once per connection on the reclaimer's thread, without its
  // locks: the connection, back at ReadyForQuery and idle, or null when it
  // was closed (broken, the bound passed, or the reclaimer stopped).
  using Done = std::function<void(std::unique_ptr<Connection>)>;

  // Starts no thread yet: the first adopt() does.
  explicit Reclaimer(ReclaimerSettings settings);
  // Stops the thread; the connections still held are closed and their
  // Done called with null.
  ~Reclaimer();
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  // Sends the cancel and takes `conn` in; `done` is called when it is
  // finished. An error (conn and done dropped unused: the caller still owns
  // the connection's count and closes it) when the thread is not running.
  Status adopt(std::unique_ptr<Connection>& conn, Done done);

  // Connections held now.
  size_t held() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lpa::lumrin
