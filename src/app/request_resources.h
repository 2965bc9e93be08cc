// What the /write and /read handlers are handed besides the adapter record:
// the requests' budgets, the adapter's metric objects and the stop context
// that every request's database call derives from, all owned by the
// application (tests make their own).
#pragma once

#include "app/request_budgets.h"
#include "common/context.h"
#include "metrics/metrics.h"

namespace lpa {

struct RequestResources {
  RequestBudgets& budgets;
  metrics::AdapterMetrics& metrics;
  // Cancelled when a stop's drain time is over: the requests still running
  // end then.
  Context stop = Context::background();
};

}  // namespace lpa
