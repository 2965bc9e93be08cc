// What the /write and /read handlers are handed besides the adapter record:
// the requests' budgets and the adapter's metric objects, both owned by the
// application (tests make their own).
#pragma once

#include "app/request_budgets.h"
#include "metrics/metrics.h"

namespace lpa {

struct RequestResources {
  RequestBudgets& budgets;
  metrics::AdapterMetrics& metrics;
};

}  // namespace lpa
