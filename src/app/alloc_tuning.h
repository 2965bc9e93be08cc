// Heap settings for the request pattern of this service, and giving memory
// back after bursts.
#pragma once

#include <cstdint>

namespace lpa {

// Every write request allocates a few megabytes (decompressed body, label
// block, rows) and frees them when it ends. With the C library's defaults
// blocks of that size are mapped and unmapped each time, and the next
// request page-faults on fresh memory; this keeps them on the heap instead:
// blocks up to 32 MiB come from the heap, and a heap's top is given back to
// the system once 16 MiB of it are free (beyond what usual requests cycle
// through, and below the 64 MiB that the heap of a thread's arena can hold,
// so that these heaps give back memory at all: the explicit trim below
// reaches only memory inside a heap, not its free top). Call once at
// start-up, before the first request.
void tuneAllocator();

// Asks for the free memory of every heap arena to be given back to the
// system, off the calling thread, once the work that used it has stopped:
// when `activity` (a count that grows with every new piece of work) has
// stayed the same for a short pause. Under steady load that never comes, so
// the memory in use by the load is not taken away from it; calls while one
// trim is pending give that one. Costs the caller a lock and a wake-up.
void trimHeapWhenIdle(uint64_t (*activity)());

}  // namespace lpa
