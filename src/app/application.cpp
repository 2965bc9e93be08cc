#include "app/application.h"

#include <string_view>
#include <utility>

#include "web/basic_auth_gate.h"

namespace lpa {

Application::~Application() {
  // Members go in reverse order anyway; the two that run threads go first
  // explicitly, so that no request is in progress when the rest ends.
  signals.reset();
  serving.store(nullptr);
  listener.reset();
  // Its thread looks at the budgets; the object stays until after them, for
  // a reservation that a database attempt gives back late.
  if (trimmer) trimmer->stop();
}

void Application::createBudgets(RequestBudgetSettings settings) {
  trimmer = std::make_unique<HeapTrimmer>();
  settings.trimmer = trimmer.get();
  budgets = std::make_unique<RequestBudgets>(settings);
}

void Application::createAdapter() { adapter.database = &*dispatcher; }

Status Application::serve() {
  http::ConnectionSettings settings;
  settings.onRefused = refusalCounter(*requests, routeFailures);
  // The landing page never blocks and is small: under many connections the
  // I/O threads answer it themselves.
  settings.runsInline = [](std::string_view path) { return path == "/"; };
  if (!options.webConfigFile.empty()) {
    settings.policy = web;
    settings.gateFor = web::basicAuthGateFor();
  }
  auto bound = http::Listener::listen(options.listenAddress, settings);
  if (!bound) return bound.error();
  listener = std::move(*bound);
  auto started = StopSignals::start(
      StopSignalSettings{.drainTime = options.drainTime, .drain = [l = listener.get()] { l->drain(); }, .stop = stop});
  if (!started) return started.error();
  signals = std::move(*started);
  serving.store(listener.get());
  Status st = listener->serve(router->handler());
  serving.store(nullptr);
  return st;
}

}  // namespace lpa
