#include "lumrin/select.h"

namespace lpa::lumrin {

lpa::Result<lpa::lumrinResult> read(Pool&, lpa::Clock::duration, const lpa::Context&, const lpa::lumrinReadRequest&) {
  return Error("error executing read request query: reading is not available in this build");
}

}  // namespace lpa::lumrin
