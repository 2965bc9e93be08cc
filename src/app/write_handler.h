// The /write handler: Prometheus remote write. Decompresses and decodes the
// body, turns every sample into a row and hands the rows to the dispatcher;
// answers 200 with an empty body, or the error text.
#pragma once

#include "app/adapter.h"
#include "app/request_resources.h"
#include "http/handler.h"

namespace lpa {

// True for a database error of SQLSTATE class 22 (data exception): the
// request's data itself cannot be stored, on any endpoint or retry.
bool isDataException(const Error& e);

void handleWrite(const LumrinPrometheusAdapter& adapter, const RequestResources& shared, http::ResponseWriter& w,
                 http::Request& r);

// handleWrite of `adapter` as a route handler; `adapter` and what `shared`
// refers to must outlive it.
http::Handler writeHandler(const LumrinPrometheusAdapter& adapter, RequestResources shared);

}  // namespace lpa
