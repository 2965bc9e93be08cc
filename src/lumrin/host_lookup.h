// Looking a host name up under a context: the system resolver (hosts file,
// DNS, whatever the name service switch names) on a helper thread that the
// caller abandons when its deadline passes or it is cancelled.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace lpa::lumrin {

// The numeric addresses of `host` for TCP, in the resolver's order, without
// repeats. A literal address is returned as it stands without a lookup.
// Errors: "could not translate host name "H" to address: REASON", or the
// context's error when it ends first.
Result<std::vector<std::string>> lookupHost(const std::string& host, const Context& ctx);

}  // namespace lpa::lumrin
