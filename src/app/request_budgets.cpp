/*
 * Sets up the read slots and limits and, given a trimmer, ties both memory budgets' releases to
 * it.
 */
#include "app/request_budgets.h"

namespace lpa {

RequestBudgets::RequestBudgets(RequestBudgetSettings settings)
    : readSlots(settings.concurrentReads, settings.maxWaitingReads), readLimits(settings.readLimits) {
  if (HeapTrimmer* trimmer = settings.trimmer) {
    // The callbacks hold `this`, so this object must outlive their last call.
    writeMemory.onRelease(kTrimAfterBytes, [this, trimmer] { trimmer->request([this] { return writeActivity(); }); });
    // Counts writes as activity too, unlike the write hook, which ignores reads.
    readMemory.onRelease(kReadTrimAfterBytes,
                         [this, trimmer] { trimmer->request([this] { return requestActivity(); }); });
  }
}

}  // namespace lpa
