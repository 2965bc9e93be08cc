// RAII owners of libpq handles.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace lpa::lumrin {

struct PGconnDeleter {
  void operator()(PGconn* c) const noexcept {
    if (c) PQfinish(c);
  }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnDeleter>;

struct PGresultDeleter {
  void operator()(PGresult* r) const noexcept {
    if (r) PQclear(r);
  }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

}  // namespace lpa::lumrin
