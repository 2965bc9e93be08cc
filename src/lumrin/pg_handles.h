// RAII owners of libpq handles.
#pragma once

#include <libpq-fe.h>

#include <memory>

#include "common/thread_pool.h"
#include "lumrin/cancel.h"

namespace lpa::lumrin {

// A connection closed while it still runs a command has that command
// cancelled on the server first, on the threads of `cancels` (bounded in
// time, see cancel.h); without them it is closed at once.
struct PGconnDeleter {
  std::shared_ptr<ThreadPool> cancels;
  void operator()(PGconn* c) const noexcept { finishConnection(c, cancels); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnDeleter>;

struct PGresultDeleter {
  void operator()(PGresult* r) const noexcept {
    if (r) PQclear(r);
  }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

}  // namespace lpa::lumrin
