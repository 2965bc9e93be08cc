// The adapter record shared by the request handlers: its one field is the
// failover dispatcher through which every request reaches the database.
#pragma once

#include "lumrin/records.h"

namespace lpa {

struct LumrinPrometheusAdapter {
  EndpointOperation ep;
};

}  // namespace lpa
