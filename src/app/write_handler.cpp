#include "app/write_handler.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "protocol/codec.h"
#include "protocol/write_fast.h"
#include "http/error_response.h"
#include "common/log.h"
#include "metrics/metrics.h"
#include "app/elapsed.h"
#include "app/rows.h"

namespace lpa {

void handleWrite(const LumrinPrometheusAdapter& ca, http::ResponseWriter& w, http::Request& r) {
  auto& m = metrics::adapterMetrics();
  ObserveDuration total{m.writeDuration};  // after the answer, on every way out

  auto body = r.readBody();
  if (!body) {
    logger().error("Failed to read body", {{"err", body.error()}});
    sendErrorResponse(w, body.error().message, 500);
    return;
  }
  auto raw = protocol::decompressWriteBody(*body);
  if (!raw) {
    logger().error("Failed to decompress body", {{"err", raw.error()}});
    sendErrorResponse(w, raw.error().message, 400);
    return;
  }
  std::string().swap(*body);  // the compressed body is no longer needed
  // Decoding and the conversion into rows in one pass over the message; the
  // rows do not refer to the decompressed bytes.
  auto rows = decodeToLumrinRequest(raw->view());
  if (!rows) {
    logger().error("Failed to unmarshal body", {{"err", rows.error()}});
    sendErrorResponse(w, rows.error().message, 400);
    return;
  }
  raw->bytes.reset();
  // Held by shared ownership: an attempt that outlives the dispatcher's
  // deadline may still read the rows after this handler has returned.
  auto req = std::make_shared<const LumrinWriteRequest>(std::move(*rows));

  // The database write is not tied to the HTTP request: a client that goes
  // away does not stop it.
  const auto dbStart = Clock::now();
  auto res = ca.ep(Context::background(), LumrinRequest(req));
  m.writeLumrinDuration.observe(secondsSince(dbStart));
  if (!res) {
    m.writeLumrinErrors.inc();
    logger().error("Failed to write data to Lumrin", {{"err", res.error()}});
    sendErrorResponse(w, res.error().message, 500);
    return;
  }
  // Success: status 200 with an empty body, sent by the server.
}

http::Handler writeHandler(const LumrinPrometheusAdapter& ca) {
  return [&ca](http::ResponseWriter& w, http::Request& r) { handleWrite(ca, w, r); };
}

}  // namespace lpa
