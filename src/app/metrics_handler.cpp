#include "app/metrics_handler.h"

#include <atomic>
#include <string>

#include "http/error_response.h"
#include "metrics/exposition.h"

namespace lpa {

namespace {

using metrics::Format;
using metrics::Registry;
using metrics::ScrapeMetrics;

// A rendering buffer up to this capacity is kept by its thread.
constexpr size_t kKeptBody = 32 * 1024;

// Counts the scrape as in progress for the lifetime of the object, then
// under its final status.
class ScrapeScope {
 public:
  explicit ScrapeScope(ScrapeMetrics& m) : m_(m) { m_.inFlight.fetch_add(1, std::memory_order_relaxed); }
  ~ScrapeScope() {
    m_.inFlight.fetch_sub(1, std::memory_order_relaxed);
    m_.finished(status);
  }
  ScrapeScope(const ScrapeScope&) = delete;
  ScrapeScope& operator=(const ScrapeScope&) = delete;

  int status = 200;

 private:
  ScrapeMetrics& m_;
};

void serve(const Registry& registry, ScrapeMetrics& scrapes, http::ResponseWriter& w, http::Request& r) {
  ScrapeScope scope(scrapes);
  auto fail = [&](const Error& e) {
    scope.status = 500;
    sendErrorResponse(w, "An error has occurred while serving metrics:\n\n" + e.text(), 500);
  };

  auto families = registry.gather();
  if (!families) return fail(families.error());

  const Format format = metrics::negotiateFormat(r.header("Accept"));
  // Rendered into one buffer, sized after the last scrape's; one of a
  // usual size stays with the thread for its next scrape.
  static std::atomic<size_t> lastSize{0};
  thread_local std::string kept;
  std::string body;
  body.swap(kept);
  body.clear();
  body.reserve(lastSize.load(std::memory_order_relaxed) + 1024);
  metrics::writeFormat(body, *families, format);
  lastSize.store(body.size(), std::memory_order_relaxed);
  struct KeepBuffer {
    std::string& body;
    ~KeepBuffer() {
      if (body.capacity() <= kKeptBody) kept.swap(body);
    }
  } keep{body};
  const bool gzip = metrics::acceptsGzip(r.header("Accept-Encoding"));
  if (gzip) {
    auto z = metrics::gzipCompress(body);
    if (!z) return fail(z.error());
    body = std::move(*z);
  }

  w.setHeader("Content-Type", metrics::contentType(format));
  if (gzip) w.setHeader("Content-Encoding", "gzip");
  w.writeHeader(200);
  // A scraper that has gone away gets nothing more; there is no one to tell.
  (void)w.write(body);
}

}  // namespace

http::Handler makeMetricsHandler(const Registry& registry, ScrapeMetrics& scrapes) {
  return [&registry, &scrapes](http::ResponseWriter& w, http::Request& r) { serve(registry, scrapes, w, r); };
}

void handleMetrics(http::ResponseWriter& w, http::Request& r) {
  serve(metrics::defaultRegistry(), metrics::scrapeMetrics(), w, r);
}

}  // namespace lpa
