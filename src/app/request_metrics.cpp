#include "app/request_metrics.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace lpa {

namespace {

constexpr int kFirstErrorStatus = 400;

// Forwards everything to the server's writer and notes the status that the
// response carries.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}

  void setHeader(std::string_view name, std::string_view value) override { inner_.setHeader(name, value); }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.write(data);
  }
  bool headerWritten() const override { return inner_.headerWritten(); }

  // What the server sends: a handler that set no status is answered 200,
  // one that failed with an exception 500.
  int status(bool failed) const { return status_ != 0 ? status_ : failed ? 500 : 200; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

// Counts when the handler is left, whichever way.
class CountOnExit {
 public:
  CountOnExit(const StatusRecorder& w, const std::string& path, metrics::CounterFamily& requests,
              metrics::Counter* failed)
      : w_(w), path_(path), requests_(requests), failed_(failed), exceptions_(std::uncaught_exceptions()) {}
  ~CountOnExit() {
    const int status = w_.status(std::uncaught_exceptions() > exceptions_);
    requests_.withLabels({path_, std::to_string(status)}).inc();
    if (failed_ && status >= kFirstErrorStatus) failed_->inc();
  }
  CountOnExit(const CountOnExit&) = delete;
  CountOnExit& operator=(const CountOnExit&) = delete;

 private:
  const StatusRecorder& w_;
  const std::string& path_;
  metrics::CounterFamily& requests_;
  metrics::Counter* failed_;
  int exceptions_;
};

}  // namespace

Result<std::shared_ptr<metrics::CounterFamily>> registerRequestCounts(metrics::Registry& registry,
                                                                      std::string_view prefix) {
  auto family = std::make_shared<metrics::CounterFamily>(std::string(prefix) + std::string(kRequestsSuffix),
                                                         kRequestsHelp, std::vector<std::string>{"handler", "code"});
  if (auto st = registry.registerCollector(family); !st) return st.error();
  return family;
}

std::function<void(std::string_view target, int status)> refusalCounter(metrics::CounterFamily& requests,
                                                                        std::vector<RouteFailures> routes) {
  return [&requests, routes = std::move(routes)](std::string_view target, int status) {
    const std::string path = http::canonicalPath(target.substr(0, target.find('?')));
    auto find = [&routes](std::string_view p) -> const RouteFailures* {
      for (const RouteFailures& r : routes)
        if (r.path == p) return &r;
      return nullptr;
    };
    const RouteFailures* route = find(path);
    if (!route) route = find("/");  // the landing page takes every other path
    if (!route) return;
    requests.withLabels({route->path, std::to_string(status)}).inc();
    if (route->failed && status >= kFirstErrorStatus) route->failed->inc();
  };
}

http::Handler countedRoute(const std::string& path, http::Handler inner, metrics::CounterFamily& requests,
                           metrics::Counter* failed) {
  return [path, inner = std::move(inner), &requests, failed](http::ResponseWriter& w, http::Request& r) {
    StatusRecorder recorder(w);
    CountOnExit count(recorder, path, requests, failed);
    inner(recorder, r);
  };
}

}  // namespace lpa
