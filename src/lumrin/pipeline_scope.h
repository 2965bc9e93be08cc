// Non-blocking pipeline mode on a pooled connection for the length of one
// exchange; the connection leaves it as it came. A connection marked broken
// or abandoned stays non-blocking, so that closing or draining it can never
// wait on a peer that takes no more bytes.
#pragma once

#include <libpq-fe.h>

#include "lumrin/connection.h"

namespace lpa::lumrin {

class PipelineScope {
 public:
  explicit PipelineScope(Connection& conn) : conn_(conn), pg_(conn.pg()), wasNonblocking_(PQisnonblocking(pg_) == 1) {}
  PipelineScope(const PipelineScope&) = delete;
  PipelineScope& operator=(const PipelineScope&) = delete;
  ~PipelineScope() { leave(); }

  bool enter() {
    if (!wasNonblocking_ && PQsetnonblocking(pg_, 1) != 0) return false;
    nonblockingSet_ = !wasNonblocking_;
    entered_ = PQenterPipelineMode(pg_) == 1;
    return entered_;
  }
  // False when the connection could not leave pipeline mode (results left).
  bool leave() {
    bool ok = true;
    if (entered_) {
      ok = PQexitPipelineMode(pg_) == 1;
      entered_ = false;
    }
    if (nonblockingSet_ && ok && !conn_.broken() && !conn_.abandoned()) {
      PQsetnonblocking(pg_, 0);
      nonblockingSet_ = false;
    }
    return ok;
  }

 private:
  Connection& conn_;
  PGconn* pg_;
  bool wasNonblocking_;
  bool nonblockingSet_ = false;
  bool entered_ = false;
};

}  // namespace lpa::lumrin
