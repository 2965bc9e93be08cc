// What the requests in progress share: the memory budgets of writes and of
// reads, the read slots, and the limits of one read. The application owns
// one; each handler is handed it. After large requests the heap trimmer is
// asked to give the free memory back once requests pause.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/alloc_tuning.h"
#include "app/read_limits.h"
#include "app/write_limits.h"
#include "common/byte_budget.h"

namespace lpa {

struct RequestBudgetSettings {
  ReadLimits readLimits;  // the constants of read_limits.h; tests lower them
  size_t concurrentReads = kMinConcurrentReads;
  size_t maxWaitingReads = kMaxWaitingReads;
  // Asked to trim the heap after large requests; none: no trims.
  HeapTrimmer* trimmer = nullptr;
};

class RequestBudgets {
 public:
  explicit RequestBudgets(RequestBudgetSettings settings = {});
  RequestBudgets(const RequestBudgets&) = delete;
  RequestBudgets& operator=(const RequestBudgets&) = delete;

  ByteBudget writeMemory{kWriteMemoryBudget};
  ByteBudget readMemory{kReadMemoryBudget};
  ReadSlots readSlots;
  const ReadLimits readLimits;

 private:
  // Grows with every request that takes memory: the trimmer waits for it to
  // stand still.
  uint64_t writeActivity() const { return writeMemory.reservations(); }
  uint64_t requestActivity() const { return readMemory.reservations() + writeMemory.reservations(); }
};

}  // namespace lpa
