// One pipelined exchange on a pooled connection, as both the read and the
// write batch make it: pipeline mode entered (PipelineScope), the commands
// queued, the Sync queued, everything written out, the results read up to
// the Sync's answer, pipeline mode left.
#pragma once

#include <libpq-fe.h>

#include "common/error.h"
#include "lumrin/connection.h"
#include "lumrin/pg_io.h"
#include "lumrin/pipeline_scope.h"

namespace lpa::lumrin {

// How the exchange words the client library's own failures: while entering
// pipeline mode or queueing the Sync (`sending`), and while leaving it
// (`reading`). Either marks the connection broken.
struct ExchangeWords {
  const char* sending;
  const char* reading;
};

// Runs the exchange and returns what `read` returned. `send()` queues the
// commands (it may write some out on its way) and `flush()` writes out
// what is queued after the Sync; each returns a Status whose failure ends
// the exchange as it stands (they mark the connection themselves). `read()`
// reads the results up to the Sync's answer; what it returns when it left
// the connection broken or abandoned (a failure, or a read refused with its
// result still coming) is returned at once, pipeline mode not left (the pool
// closes or drains the connection).
template <class R, class Send, class Flush, class Read>
R pipelinedExchange(Connection& conn, const ExchangeWords& words, Send&& send, Flush&& flush, Read&& read) {
  PGconn* pg = conn.pg();
  auto broken = [&](const char* prefix) {
    conn.markBroken();
    return wrap(prefix, connectionError(pg));
  };
  PipelineScope pipeline(conn);
  if (!pipeline.enter()) return broken(words.sending);
  if (Status st = send(); !st) return st.error();
  if (PQpipelineSync(pg) != 1) return broken(words.sending);
  if (Status st = flush(); !st) return st.error();
  R result = read();
  if (conn.broken() || conn.abandoned()) return result;
  if (!pipeline.leave()) {
    Error e = broken(words.reading);
    if (result) return e;
  }
  return result;
}

}  // namespace lpa::lumrin
