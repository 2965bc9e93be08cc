#include "app/write_handler.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_budget.h"
#include "common/context.h"
#include "protocol/codec.h"
#include "protocol/write_fast.h"
#include "protocol/write_size.h"
#include "http/error_response.h"
#include "common/log.h"
#include "metrics/metrics.h"
#include "app/elapsed.h"
#include "convert/rows.h"
#include "app/write_limits.h"

namespace lpa {

namespace {

constexpr int kTooLarge = 413;
constexpr int kBusy = 503;

}  // namespace

bool isDataException(const Error& e) { return e.sqlstate.size() == 5 && e.sqlstate.compare(0, 2, "22") == 0; }

void handleWrite(const LumrinPrometheusAdapter& adapter, http::ResponseWriter& w, http::Request& r) {
  auto& m = metrics::adapterMetrics();
  ObserveDuration total{m.writeDuration};  // after the answer, on every way out

  auto body = r.readBody();
  if (!body) {
    logger().error("Failed to read body", {{"err", body.error()}});
    sendErrorResponse(w, body.error().message, 500);
    return;
  }
  auto announced = protocol::decompressedLength(*body);
  if (!announced) {
    logger().error("Failed to decompress body", {{"err", announced.error()}});
    sendErrorResponse(w, announced.error().message, 400);
    return;
  }
  auto tooLarge = [&w](const std::string& text) {
    logger().error("Write request too large", {{"err", Error(text)}});
    sendErrorResponse(w, text, kTooLarge);
  };
  if (*announced > kMaxDecodedWriteBytes) return tooLarge(decompressedTooLargeText(*announced));

  // The memory of the decoded request is reserved before it is allocated:
  // first the decompressed body, then what its counts say the rest takes.
  // Declared before everything it covers, so that it is given back last.
  const Deadline until = Clock::now() + kWriteMemoryWait;
  std::optional<ByteBudget::Reservation> mem;
  Result<protocol::RawBody> raw = Error("");
  for (uint64_t need = *announced;;) {
    mem = writeMemory().acquire(need, until);
    if (!mem) {
      const std::string text = writeMemoryBusyText();
      logger().warn("Write request waits too long for memory", {{"err", Error(text)}});
      sendErrorResponse(w, text, kBusy);
      return;
    }
    raw = protocol::decompressWriteBody(*body);
    if (!raw) {
      logger().error("Failed to decompress body", {{"err", raw.error()}});
      sendErrorResponse(w, raw.error().message, 400);
      return;
    }
    const protocol::WriteCounts counts = protocol::countWriteRequest(raw->view());
    const uint64_t decoded = decodedWriteBytes(*announced, counts);
    if (decoded > kMaxDecodedWriteBytes) return tooLarge(decodedTooLargeText(counts, decoded));
    if (mem->tryGrow(decoded - mem->bytes())) break;
    // Not free now: wait for all of it at once rather than hold a part
    // while waiting, decompressing again once it is granted.
    need = decoded;
    raw = Error("");
    mem.reset();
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
  auto req = std::make_shared<const LumrinWriteRequest>(std::move(rows->request));

  // The database write is not tied to the HTTP request: a client that goes
  // away does not stop it.
  const auto dbStart = Clock::now();
  auto res = adapter.ep(Context::background(), LumrinRequest(req));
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
  // Only samples that were stored count as written.
  for (const size_t n : rows->seriesSamples) m.writeSamples.observe(static_cast<double>(n));
  // Success: status 200 with an empty body, sent by the server.
}

http::Handler writeHandler(const LumrinPrometheusAdapter& adapter) {
  return [&adapter](http::ResponseWriter& w, http::Request& r) { handleWrite(adapter, w, r); };
}

}  // namespace lpa
