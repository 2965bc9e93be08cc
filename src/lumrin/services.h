// The threads of the database layer, made once by their owner (the
// application) and handed to every endpoint, and from there to its pools
// and connections: the connect threads, the resolver's threads, the cancel
// requests' threads and the reclaimer of connections given up in the middle
// of a command.
#pragma once

#include <memory>

#include "common/thread_pool.h"

namespace lpa::lumrin {

class Reclaimer;

// Shared ownership: a blocking call abandoned by its caller (a resolver
// that hangs, a cancel request that no server answers) keeps the thread
// pool it runs on alive until it ends, however long after the owner has
// let go; a pool that the owner drops with nothing left running is joined
// at once.
struct Services {
  std::shared_ptr<ThreadPool> connects;  // making a pool's connections
  std::shared_ptr<ThreadPool> lookups;   // host name lookups
  std::shared_ptr<ThreadPool> cancels;   // the client library's cancel requests
  std::shared_ptr<Reclaimer> reclaimer;  // its thread joined when the last owner lets go
};

// The threads with their usual limits: connects 1024 at once over all
// pools, lookups and cancels 64 each; one reclaimer.
Services makeServices();

}  // namespace lpa::lumrin
