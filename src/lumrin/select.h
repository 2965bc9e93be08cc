// The read of one endpoint: runs a select on the read pool and returns the
// rows.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "lumrin/records.h"
#include "lumrin/pool.h"

namespace lpa::lumrin {

lpa::Result<lpa::LumrinResult> read(Pool& readPool, lpa::Clock::duration readTimeout, const lpa::Context& ctx,
                                    const lpa::LumrinReadRequest& req);

}  // namespace lpa::lumrin
