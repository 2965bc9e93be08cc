#include "app/read_handler.h"

#include <memory>
#include <string>
#include <utility>

#include "app/elapsed.h"
#include "convert/query_sql.h"
#include "convert/series.h"
#include "common/context.h"
#include "common/log.h"
#include "http/error_response.h"
#include "metrics/metrics.h"
#include "protocol/codec.h"

namespace lpa {

Result<std::vector<protocol::TimeSeries>> runQuery(const LumrinPrometheusAdapter& adapter, const protocol::Query& q) {
  auto stmt = queryToSql(q);
  if (!stmt) return stmt.error();
  logger().debug("runQuery", {{"stmt", *stmt}});

  auto& m = metrics::adapterMetrics();
  // Held by shared ownership: an attempt that outlives the dispatcher's
  // deadline may still read the statement after this call has returned.
  auto req = std::make_shared<const LumrinReadRequest>(LumrinReadRequest{std::move(*stmt)});
  // The database read is not tied to the HTTP request: a client that goes
  // away does not stop it.
  const auto dbStart = Clock::now();
  auto res = adapter.ep(Context::background(), LumrinRequest(std::move(req)));
  m.readLumrinDuration.observe(secondsSince(dbStart));
  if (!res) {
    m.readLumrinErrors.inc();
    return res.error();
  }
  if (!*res) return std::vector<protocol::TimeSeries>{};  // no response record: no rows
  auto series = responseToTimeseries(**res);
  for (const auto& ts : series) m.readSamples.observe(static_cast<double>(ts.samples.size()));
  return series;
}

void handleRead(const LumrinPrometheusAdapter& adapter, http::ResponseWriter& w, http::Request& r) {
  auto& m = metrics::adapterMetrics();
  ObserveDuration total{m.readDuration};  // after the answer, on every way out

  auto body = r.readBody();
  if (!body) {
    logger().error("Failed to read body", {{"err", body.error()}});
    sendErrorResponse(w, body.error().message, 400);
    return;
  }
  auto raw = protocol::decompressBody(*body);
  if (!raw) {
    logger().error("Failed to decompress body", {{"err", raw.error()}});
    sendErrorResponse(w, raw.error().message, 400);
    return;
  }
  std::string().swap(*body);
  auto req = protocol::decodeReadRequest(*raw);
  if (!req) {
    logger().error("Failed to unmarshal body", {{"err", req.error()}});
    sendErrorResponse(w, req.error().message, 400);
    return;
  }
  std::string().swap(*raw);
  if (req->queries.size() != 1) {
    logger().error("More than one query sent");
    sendErrorResponse(w, "Can only handle one query.", 400);
    return;
  }

  auto series = runQuery(adapter, req->queries.front());
  if (!series) {
    logger().warn("Failed to run select against Lumrin", {{"err", series.error()}});
    sendErrorResponse(w, series.error().message, 400);
    return;
  }

  protocol::ReadResponse resp;
  resp.results.emplace_back().timeseries = std::move(*series);
  auto encoded = protocol::encodeReadResponse(resp);
  if (!encoded) {
    logger().error("Failed to marshal response", {{"err", encoded.error()}});
    sendErrorResponse(w, encoded.error().message, 500);
    return;
  }
  resp = {};  // the series are no longer needed

  w.setHeader("Content-Type", "application/x-protobuf");
  const std::string compressed = protocol::compressBody(*encoded);
  std::string().swap(*encoded);
  if (Status st = w.write(compressed); !st) {
    logger().error("Failed to compress response", {{"err", st.error()}});
    sendErrorResponse(w, st.error().message, 500);
  }
}

http::Handler readHandler(const LumrinPrometheusAdapter& adapter) {
  return [&adapter](http::ResponseWriter& w, http::Request& r) { handleRead(adapter, w, r); };
}

}  // namespace lpa
