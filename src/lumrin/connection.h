// One established database connection of a pool, after its per-connection
// set-up (search path, "write_statement" prepared).
#pragma once

#include <libpq-fe.h>

#include <vector>

#include "common/context.h"
#include "lumrin/pg_handles.h"
#include "lumrin/write_params.h"

namespace lpa::lumrin {

class Connection {
 public:
  Connection(PGconnPtr conn, std::vector<Oid> writeParamTypes)
      : conn_(std::move(conn)),
        writeParamTypes_(std::move(writeParamTypes)),
        createdAt_(Clock::now()),
        lastUsed_(createdAt_) {}

  PGconn* pg() const { return conn_.get(); }
  // The parameter types that the server described for "write_statement".
  const std::vector<Oid>& writeParamTypes() const { return writeParamTypes_; }

  // A connection marked broken is destroyed when it is given back.
  void markBroken() { broken_ = true; }
  bool broken() const { return broken_; }

  // Given up in the middle of a command whose whole exchange was sent (up
  // to its Sync): the server may still run it, and its results may still
  // come. A pool with a reclaimer lets the server finish before the
  // connection is used again or closed; without one it is closed.
  void markAbandoned() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }
  void clearAbandoned() { abandoned_ = false; }

  // Closes the connection now, without a cancel request (one was sent
  // already, or nothing runs).
  void closeWithoutCancel() {
    if (PGconn* c = conn_.release()) PQfinish(c);
  }

  // The encoding buffers of the write batches sent on this connection, kept
  // between batches so that a batch does not fault in fresh memory each
  // time. Kept here rather than per thread: a pool has few connections, but
  // a burst may run its batches on many threads.
  WriteBatchParams& writeParams() { return writeParams_; }

  Clock::time_point createdAt() const { return createdAt_; }
  // How long the pool keeps it: the pool's lifetime plus this connection's
  // share of the jitter, so that connections made together do not all end
  // together. Unlimited until the pool sets it.
  Clock::duration lifetime() const { return lifetime_; }
  void setLifetime(Clock::duration d) { lifetime_ = d; }
  Clock::time_point lastUsed() const { return lastUsed_; }
  void touch() { lastUsed_ = Clock::now(); }

 private:
  PGconnPtr conn_;
  std::vector<Oid> writeParamTypes_;
  WriteBatchParams writeParams_;
  Clock::time_point createdAt_;
  Clock::time_point lastUsed_;
  Clock::duration lifetime_ = Clock::duration::max();
  bool broken_ = false;
  bool abandoned_ = false;
};

}  // namespace lpa::lumrin
