#include "app/write_handler.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "app/elapsed.h"
#include "app/write_admission.h"
#include "common/context.h"
#include "common/log.h"
#include "http/error_response.h"
#include "metrics/metrics.h"
#include "protocol/content_type.h"

namespace lpa {

namespace {

constexpr int kUnsupportedMediaType = 415;

// The text of the 415 answer to a Content-Type naming another message.
std::string unsupportedMessageText(std::string_view proto) {
  return "unsupported remote-write message type \"" + std::string(proto) + "\": this endpoint accepts only " +
         std::string(protocol::kWriteRequestMessage) + " (remote write 1.0)";
}

void refuse(http::ResponseWriter& w, const WriteRefusal& r) {
  if (r.warn) {
    logger().warn(r.logMessage, {{"err", Error(r.text)}});
  } else {
    logger().error(r.logMessage, {{"err", Error(r.text)}});
  }
  sendErrorResponse(w, r.text, r.status);
}

}  // namespace

bool isDataException(const Error& e) { return e.sqlstate.size() == 5 && e.sqlstate.compare(0, 2, "22") == 0; }

void handleWrite(const LumrinPrometheusAdapter& adapter, const RequestResources& shared, http::ResponseWriter& w,
                 http::Request& r) {
  auto& m = shared.metrics;
  ObserveDuration total{m.writeDuration};  // after the answer, on every way out

  // A sender of another protocol version names its message: nothing of
  // such a body would decode as what it means.
  if (auto type = r.header("Content-Type")) {
    if (auto proto = protocol::protoParameter(*type); proto && *proto != protocol::kWriteRequestMessage) {
      return refuse(w,
                    WriteRefusal{kUnsupportedMediaType, unsupportedMessageText(*proto), "Unsupported write message"});
    }
  }

  auto body = r.readBody();
  if (!body) {
    logger().error("Failed to read body", {{"err", body.error()}});
    sendErrorResponse(w, body.error().message, 500);
    return;
  }

  auto admission = admitWrite(*body, shared.budgets.writeMemory);
  std::string().swap(*body);  // the compressed body is no longer needed
  if (auto* refusal = std::get_if<WriteRefusal>(&admission)) return refuse(w, *refusal);
  auto& admitted = std::get<AdmittedWrite>(admission);
  WriteRows& rows = admitted.rows;
  if (rows.droppedHistogramSamples > 0) m.writeDroppedHistogramSamples.add(rows.droppedHistogramSamples);

  // The database write is not tied to the HTTP request: a client that goes
  // away does not stop it; the end of a stop's drain time does. The rows stay reserved in the write budget
  // (admitted.memory) until the handler returns.
  const auto dbStart = Clock::now();
  auto res = adapter.database->write(shared.stop, rows.request);
  m.writeLumrinDuration.observe(secondsSince(dbStart));
  if (!res) {
    m.writeLumrinErrors.inc();
    logger().error("Failed to write data to Lumrin", {{"err", res.error()}});
    // Data the database cannot hold (a time stamp out of its range, say)
    // fails the same way on every retry: 400 makes Prometheus drop the
    // batch instead of retrying it forever. Anything else may pass.
    sendErrorResponse(w, res.error().message, isDataException(res.error()) ? 400 : 500);
    return;
  }
  // Only samples that were stored count as written: one observation per
  // series, its number of samples, all of the request's together.
  uint64_t stored = 0;
  for (const size_t n : rows.seriesSamples) stored += n;
  m.writeSamples.observeMany(rows.seriesSamples.size(), static_cast<double>(stored));
  // Success: status 200 with an empty body, sent by the server.
}

http::Handler writeHandler(const LumrinPrometheusAdapter& adapter, RequestResources shared) {
  return [&adapter, shared](http::ResponseWriter& w, http::Request& r) { handleWrite(adapter, shared, w, r); };
}

}  // namespace lpa
