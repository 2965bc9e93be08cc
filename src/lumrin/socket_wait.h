// Waiting on a connection's socket under a context (deadline and
// cancellation): the one blocking primitive of the database layer.
#pragma once

#include "common/context.h"
#include "common/error.h"

namespace lpa::lumrin {

enum class Want { read = 1, write = 2, readWrite = 3 };

// Blocks until `fd` is ready for what `want` names, or the context ends.
// Returns what became ready (read, write or both), or the context's error
// ("context deadline exceeded" / "context canceled").
Result<Want> waitSocket(int fd, Want want, const Context& ctx);

}  // namespace lpa::lumrin
