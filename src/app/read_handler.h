// The /read handler: Prometheus remote read. Decompresses and decodes the
// body, answers its one query through the dispatcher and replies with the
// Snappy-compressed series, or the error text.
#pragma once

#include <optional>
#include <vector>

#include "app/adapter.h"
#include "app/read_limits.h"
#include "app/request_resources.h"
#include "common/error.h"
#include "http/handler.h"
#include "protocol/messages.h"

namespace lpa {

// Answers one /read request, held to the budgets and limits of `shared`.
void handleRead(const LumrinPrometheusAdapter& adapter, const RequestResources& shared, http::ResponseWriter& w,
                http::Request& r);

// What one query came to: its series, or the refusal of one of the read's
// limits (and then no series).
struct QueryOutcome {
  std::vector<protocol::TimeSeries> series;
  std::optional<ReadRefusal> refusal;
};

// Translates `q`, runs the statement through the dispatcher of `adapter` (asking
// `admit`, when set, as the rows arrive) and assembles the rows into
// series, observed in the metrics of `shared`, its call a child of the
// stop context there. A query that does not translate fails before the
// dispatcher is called.
Result<QueryOutcome> runQuery(const LumrinPrometheusAdapter& adapter, const RequestResources& shared,
                              const protocol::Query& q, ReadAdmit admit = {});

// handleRead of `adapter` as a route handler; `adapter` and what `shared`
// refers to must outlive it.
http::Handler readHandler(const LumrinPrometheusAdapter& adapter, RequestResources shared);

}  // namespace lpa
