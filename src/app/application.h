// The program's one owner: everything start-up builds, in the order it is
// built (the options and configuration, the metrics, the stop context, the
// heap trimmer and the requests' budgets, the endpoints, the dispatcher,
// the handlers and their router, the listener and the signal thread),
// handed down explicitly and ended in the reverse order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/adapter.h"
#include "app/alloc_tuning.h"
#include "app/flags.h"
#include "app/request_budgets.h"
#include "app/request_metrics.h"
#include "app/stop_signals.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "dispatch/dispatcher.h"
#include "http/listener.h"
#include "web/web_settings.h"
#include "http/router.h"
#include "lumrin/services.h"
#include "metrics/counter_family.h"
#include "metrics/metrics.h"
#include "metrics/metrics_scrape.h"
#include "metrics/registry.h"

namespace lpa {

class Application {
 public:
  Application() = default;
  // Ends the signal thread, then the listener (it waits for the handlers
  // in progress) and the heap trimmer's thread (which looks at the
  // budgets), then the rest in the reverse order of building.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The adapter record of the handlers: the dispatcher.
  void createAdapter();
  // The heap trimmer and the requests' budgets (read limits and slots as
  // given).
  void createBudgets(RequestBudgetSettings settings);

  // Binds the listen address and serves until the listener fails, or, after
  // SIGTERM or SIGINT, until the requests in progress are answered
  // (Status::ok()).
  Status serve();

  std::string program;
  std::vector<std::string> cmdline;  // program name first
  Options options;
  Config cfg;  // the loaded configuration
  // The metrics: the objects of the collectors, and the registry that
  // /metrics serves (it refers to them, so it goes first).
  metrics::AdapterMetrics metrics;
  metrics::ScrapeMetrics scrapes;
  metrics::Registry registry;
  // Every request's context derives from it; cancelled when the drain time
  // after a stop signal has passed.
  Context stop = Context::background();
  std::unique_ptr<HeapTrimmer> trimmer;
  std::unique_ptr<RequestBudgets> budgets;  // asks the trimmer after large requests
  // The database layer's threads, handed to every endpoint; declared before
  // the endpoints, so that it outlives them.
  lumrin::Services dbServices = lumrin::makeServices();
  std::vector<std::shared_ptr<const Database>> endpoints;  // one per configured entry, in file order
  std::vector<std::string> endpointNames;                  // "host:port" of each, for log lines and metrics
  std::optional<dispatch::Dispatcher> dispatcher;
  LumrinPrometheusAdapter adapter;
  std::shared_ptr<metrics::CounterFamily> requests;  // by route and status
  std::vector<RouteFailures> routeFailures;          // each route's failure counter
  // The web configuration file's last good settings, asked once per
  // accepted connection (plain HTTP without -web.config.file).
  std::shared_ptr<web::WebConfigSource> web;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Listener> listener;
  std::unique_ptr<StopSignals> signals;
};

}  // namespace lpa
