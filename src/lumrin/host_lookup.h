// Looking a host name up under a context: the system resolver (hosts file,
// DNS, whatever the name service switch names) on a thread of a pool that
// the caller hands in, abandoned when the caller's deadline passes or it is
// cancelled.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_pool.h"

namespace lpa::lumrin {

// Lookups still running at once, abandoned ones included, that the pool
// for them should allow: a resolver that hangs must not pile up threads
// without end.
inline constexpr size_t kMaxLookupsInFlight = 64;

// The numeric addresses of `host` for TCP, in the resolver's order, without
// repeats. A literal address is returned as it stands without a lookup.
// Errors: "could not translate host name "H" to address: REASON", or the
// context's error when it ends first. The lookup runs on `lookups` (kept
// alive by a lookup still running).
Result<std::vector<std::string>> lookupHost(const std::shared_ptr<ThreadPool>& lookups, const std::string& host,
                                            const Context& ctx);

}  // namespace lpa::lumrin
