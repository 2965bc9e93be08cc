#include "lumrin/services.h"

#include <chrono>

#include "lumrin/cancel.h"
#include "lumrin/host_lookup.h"
#include "lumrin/reclaimer.h"
#include "lumrin/tls.h"

namespace lpa::lumrin {

namespace {

// Connections being made at once, over all pools; beyond it a request that
// needs a new connection fails at once. Each pool stays within its own
// maximum too.
constexpr size_t kMaxConnectThreads = 1024;

}  // namespace

Services makeServices() {
  Services s;
  // Every thread frees the crypto library's state before it ends (a
  // thread counted out of its pool may still be ending when the process
  // exits).
  s.connects = std::make_shared<ThreadPool>(ThreadPoolSettings{.maxThreads = kMaxConnectThreads,
                                                               .idleTime = std::chrono::seconds(10),
                                                               .maxQueued = 0,
                                                               .name = "db-connect",
                                                               .atThreadExit = releaseThreadCryptoState});
  s.lookups = std::make_shared<ThreadPool>(ThreadPoolSettings{.maxThreads = kMaxLookupsInFlight,
                                                              .idleTime = std::chrono::seconds(10),
                                                              .maxQueued = 0,
                                                              .name = "host-lookup",
                                                              .atThreadExit = releaseThreadCryptoState});
  s.cancels = std::make_shared<ThreadPool>(ThreadPoolSettings{.maxThreads = static_cast<size_t>(kMaxCancelsInFlight),
                                                              .idleTime = std::chrono::seconds(10),
                                                              .maxQueued = 0,
                                                              .name = "db-cancel",
                                                              .atThreadExit = releaseThreadCryptoState});
  s.reclaimer = std::make_shared<Reclaimer>(ReclaimerSettings{.cancels = s.cancels});
  return s;
}

}  // namespace lpa::lumrin
