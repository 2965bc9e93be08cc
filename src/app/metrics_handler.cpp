#include "app/metrics_handler.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/error_response.h"
#include "metrics/exposition.h"

namespace lpa {

namespace {

using metrics::Format;
using metrics::Registry;
using metrics::ScrapeMetrics;

// Rendering buffers up to this capacity are kept for the next scrapes, as
// many as scrapes have run at once, up to kKeptBuffers.
constexpr size_t kKeptBody = 32 * 1024;
constexpr size_t kKeptBuffers = 8;

// What the scrapes of one handler share: the size of the last body, and the
// buffers kept for the next ones.
class RenderBuffers {
 public:
  std::string take() {
    std::string b;
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        b.swap(spare_.back());
        spare_.pop_back();
      }
    }
    b.clear();
    b.reserve(lastSize_.load(std::memory_order_relaxed) + 1024);
    return b;
  }
  void rendered(size_t size) { lastSize_.store(size, std::memory_order_relaxed); }
  void give(std::string& b) {
    if (b.capacity() > kKeptBody) return;
    std::lock_guard lk(mu_);
    if (spare_.size() < kKeptBuffers) spare_.push_back(std::move(b));
  }

 private:
  std::atomic<size_t> lastSize_{0};
  std::mutex mu_;
  std::vector<std::string> spare_;
};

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

void serve(const Registry& registry, ScrapeMetrics& scrapes, RenderBuffers& buffers, http::ResponseWriter& w,
           http::Request& r) {
  ScrapeScope scope(scrapes);
  auto fail = [&](const Error& e) {
    scope.status = 500;
    sendErrorResponse(w, "An error has occurred while serving metrics:\n\n" + e.text(), 500);
  };

  auto families = registry.gather();
  if (!families) return fail(families.error());

  const Format format = metrics::negotiateFormat(r.header("Accept"));
  // Rendered into one buffer, sized after the last scrape's; one of a
  // usual size is kept for a next scrape.
  std::string body = buffers.take();
  metrics::writeFormat(body, *families, format);
  buffers.rendered(body.size());
  struct KeepBuffer {
    RenderBuffers& buffers;
    std::string& body;
    ~KeepBuffer() { buffers.give(body); }
  } keep{buffers, body};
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
  return [&registry, &scrapes, buffers = std::make_shared<RenderBuffers>()](http::ResponseWriter& w, http::Request& r) {
    serve(registry, scrapes, *buffers, w, r);
  };
}

}  // namespace lpa
