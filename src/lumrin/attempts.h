// The attempt list of a connection: one entry per host (with its port) and
// TLS mode, in the order they are tried, with the TLS files checked.
#pragma once

#include <vector>

#include "common/error.h"
#include "lumrin/key_values.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

// From the merged keys "host", "port" (a list of one, or one per host),
// "sslmode" (default "prefer": TLS first, then plain; "allow": the other way
// round) and the TLS file keys. With `endpointTls` the mode is "require"
// and the TLS keys are neither read nor checked (the endpoint's own TLS
// settings replace them).
Result<std::vector<Attempt>> buildAttempts(const KeyMap& keys, bool endpointTls);

}  // namespace lpa::lumrin
