#include "app/read_handler.h"

#include <memory>
#include <string>
#include <utility>

#include "app/elapsed.h"
#include "app/read_limits.h"
#include "common/context.h"
#include "common/log.h"
#include "convert/query_sql.h"
#include "convert/series.h"
#include "http/error_response.h"
#include "protocol/codec.h"

namespace lpa {

namespace {

constexpr int kTooLarge = 413;
constexpr int kBusy = 503;

// The statement as the debug line shows it: the start of a long one, and
// its length.
constexpr size_t kLoggedStatementBytes = 4096;

std::string loggedStatement(const std::string& stmt) {
  if (stmt.size() <= kLoggedStatementBytes) return stmt;
  return stmt.substr(0, kLoggedStatementBytes) + "... (" + std::to_string(stmt.size()) + " bytes)";
}

}  // namespace

Result<QueryOutcome> runQuery(const LumrinPrometheusAdapter& adapter, const RequestResources& shared,
                              const protocol::Query& q, ReadAdmit admit) {
  auto& m = shared.metrics;
  auto stmt = queryToSql(q);
  if (!stmt) return stmt.error();
  logger().debug("runQuery", {{"stmt", loggedStatement(*stmt)}});

  const LumrinReadRequest req(std::move(*stmt), std::move(admit));
  // The database read is not tied to the HTTP request: a client that goes
  // away does not stop it; the end of a stop's drain time does.
  const auto dbStart = Clock::now();
  auto res = adapter.database->read(shared.stop, req);
  m.readLumrinDuration.observe(secondsSince(dbStart));
  if (!res) {
    m.readLumrinErrors.inc();
    return res.error();
  }
  // A refusal is the read's own limit, not a failed select.
  if (res->refusal) return QueryOutcome{{}, std::move(res->refusal)};
  QueryOutcome out{responseToTimeseries(res->response), std::nullopt};
  uint64_t samples = 0;
  for (const auto& ts : out.series) samples += ts.samples.size();
  m.readSamples.observeMany(out.series.size(), static_cast<double>(samples));
  return out;
}

void handleRead(const LumrinPrometheusAdapter& adapter, const RequestResources& shared, http::ResponseWriter& w,
                http::Request& r) {
  auto& m = shared.metrics;
  ObserveDuration total{m.readDuration};  // after the answer, on every way out

  auto body = r.readBody();
  if (!body) {
    logger().error("Failed to read body", {{"err", body.error()}});
    sendErrorResponse(w, body.error().message, 400);
    return;
  }
  // The size is checked from the body's header, before anything is
  // decompressed.
  auto announced = protocol::decompressedLength(*body);
  if (!announced) {
    logger().error("Failed to decompress body", {{"err", announced.error()}});
    sendErrorResponse(w, announced.error().message, 400);
    return;
  }
  if (*announced > kMaxDecodedReadBytes) {
    const std::string text = readTooLargeText(*announced);
    logger().error("Read request too large", {{"err", Error(text)}});
    sendErrorResponse(w, text, kTooLarge);
    return;
  }
  auto busy = [&w](const std::string& text) {
    logger().warn("Read request refused for now", {{"err", Error(text)}});
    sendErrorResponse(w, text, kBusy);
  };
  // Declared before everything they cover, so that they are given back
  // last.
  auto slot = shared.budgets.readSlots.acquire(Clock::now() + kReadSlotWait);
  if (!slot) return busy(readsBusyText());
  auto allowance = ReadAllowance::start(shared.budgets.readMemory, shared.budgets.readLimits, *announced);
  if (!allowance) return busy(allowance.error().message);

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

  auto answer =
      runQuery(adapter, shared, req->queries.front(), [a = *allowance](const ReadVolume& v) { return a->admit(v); });
  if (!answer) {
    logger().warn("Failed to run select against Lumrin", {{"err", answer.error()}});
    sendErrorResponse(w, answer.error().message, 400);
    return;
  }
  if (const auto& refused = answer->refusal) {
    logger().warn("Read refused", {{"err", Error(refused->text)}});
    sendErrorResponse(w, refused->text, refused->status);
    return;
  }

  protocol::ReadResponse resp;
  resp.results.emplace_back().timeseries = std::move(answer->series);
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
    // The established text for this failure, kept although what failed is the write to the client.
    logger().error("Failed to compress response", {{"err", st.error()}});
    sendErrorResponse(w, st.error().message, 500);
  }
}

http::Handler readHandler(const LumrinPrometheusAdapter& adapter, RequestResources shared) {
  return [&adapter, shared](http::ResponseWriter& w, http::Request& r) { handleRead(adapter, shared, w, r); };
}

}  // namespace lpa
