/*
 * Answers every read with the same error, using neither the pool nor the request.
 */
#include "lumrin/select.h"

namespace lpa::lumrin {

lpa::Result<lpa::LumrinResult> read(Pool&, lpa::Clock::duration, const lpa::Context&, const lpa::LumrinReadRequest&) {
  return Error("error executing read request query: reading is not available in this build");
}

}  // namespace lpa::lumrin
