// The adapter record shared by the request handlers: its one field is the
// failover dispatcher through which every write and read reaches the
// database.
#pragma once

#include "lumrin/database.h"

namespace lpa {

struct LumrinPrometheusAdapter {
  // Not owned: whoever builds the adapter keeps the dispatcher alive for as
  // long as the handlers run.
  const Database* database = nullptr;
};

}  // namespace lpa
