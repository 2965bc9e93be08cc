#include "app/startup.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "app/adapter.h"
#include "app/application.h"
#include "app/debug_vars.h"
#include "app/endpoint_attempts.h"
#include "app/flags.h"
#include "app/landing.h"
#include "app/metrics_handler.h"
#include "app/read_handler.h"
#include "app/request_metrics.h"
#include "app/write_handler.h"
#include "common/log.h"
#include "config/config.h"
#include "dispatch/dispatcher.h"
#include "http/listener.h"
#include "http/router.h"
#include "lumrin/client_env.h"
#include "lumrin/endpoint.h"
#include "metrics/metrics.h"
#include "metrics/metrics_scrape.h"
#include "metrics/process_metrics.h"

namespace lpa {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void createLogger() { setupLogging(); }

// The two start-up lines, before the command line is looked at
void logStartLines() {
  logger().info("Initialized Lumrin Prometheus Adapter", {{"version", kAdapterVersion}});
  logger().info("Starting Lumrin Prometheus Adapter", {{"version", kAdapterVersion}});
}

// Parse the command line; a help request or an error ends the process here
std::optional<int> parseOptions(Application& s) {
  std::vector<std::string> args(s.cmdline.begin() + (s.cmdline.empty() ? 0 : 1), s.cmdline.end());
  ParseOutcome parsed = parseCommandLine(s.program, args);
  if (parsed.kind != ParseOutcome::Kind::run) {
    writeAll(2, parsed.text);
    return parsed.exitStatus;
  }
  s.options = std::move(parsed.options);
  return std::nullopt;
}

// -version: print the version and exit (wins over -config.make)
std::optional<int> printVersion(const Application& s) {
  if (!s.options.printVersion) return std::nullopt;
  writeAll(1, std::string(kAdapterVersion) + "\n");
  return 0;
}

// -config.make: print the blueprint and exit
std::optional<int> makeConfig(const Application& s) {
  if (!s.options.makeConfig) return std::nullopt;
  writeAll(1, toYaml(builtinConfig()) + "\n");
  return 0;
}

// Metrics: the ten metric objects with the prefix (which checks it), then
// the standard collectors
std::optional<int> registerMetrics(Application& s) {
  Status st = metrics::registerAdapterMetrics(s.registry, s.metrics, s.options.metricsExportPrefix);
  if (st.isOk()) st = registerStandardCollectors(s.registry, s.scrapes, s.options.metricsExportPrefix);
  if (st.isOk()) {
    auto requests = registerRequestCounts(s.registry, s.options.metricsExportPrefix);
    if (requests)
      s.requests = std::move(*requests);
    else
      st = requests.error();
  }
  if (!st.isOk()) {
    logger().error("Error registering metrics", {{"prefix", s.options.metricsExportPrefix}, {"err", st.error()}});
    return 1;
  }
  return std::nullopt;
}

// Configuration: load the file named by -config.file (built-in when empty)
std::optional<int> loadConfiguration(Application& s) {
  Result<Config> loaded = loadConfig(s.options.configFile);
  if (!loaded.isOk()) {
    logger().error("Error loading configuration", {{"config", s.options.configFile}, {"err", loaded.error()}});
    return 1;
  }
  s.cfg = std::move(loaded.value());
  return std::nullopt;
}

// The web configuration: the file named by -web.config.file read and
// checked (certificate and key, client CA, headers, users), in the same
// strict way as the configuration file
std::optional<int> loadWebConfiguration(Application& s) {
  auto opened = web::WebConfigSource::open(s.options.webConfigFile);
  if (!opened.isOk()) {
    logger().error("Error loading web configuration",
                   {{"web_config", s.options.webConfigFile}, {"err", opened.error()}});
    return 1;
  }
  s.web = std::move(opened.value());
  return std::nullopt;
}

// Endpoints: one per configured entry, in file order. Settings that cannot
// be resolved (a pool size below 1, a bad TLS mode or service file, ...)
// stop start-up with the resolution error, like any other configuration
// error, rather than failing every request that reaches the endpoint.
std::optional<int> buildEndpoints(Application& s) {
  for (const EndpointConfig& e : s.cfg.endpoints) {
    // Field by field, in the order the database settings declare them.
    const lumrin::EndpointSettings es{
        .host = e.host,
        .port = e.port,
        .user = e.user,
        .password = e.password,
        .schema = e.schema,
        .maxConnections = e.maxConnections,
        .readPoolSize = e.readPoolSize,
        .writePoolSize = e.writePoolSize,
        .connectTimeout = e.connectTimeout,
        .readTimeout = e.readTimeout,
        .writeTimeout = e.writeTimeout,
        .enableTls = e.enableTls,
        .allowInsecureTls = e.allowInsecureTls,
    };
    auto created = lumrin::newLumrinEndpoint(es, s.dbServices);
    if (!created) {
      Config one;
      one.endpoints.push_back(e);
      logger().error("Error loading configuration",
                     {{"config", s.options.configFile}, {"err", wrap("endpoint " + toString(one), created.error())}});
      return 1;
    }
    s.endpoints.push_back(lumrin::endpoint(std::move(created.value())));
    s.endpointNames.push_back(endpointName(e.host, e.port));
  }
  return std::nullopt;
}

// The client library's own environment variables: resolution has read
// them; from here on no connection sees them, so that each carries exactly
// what resolution made. Still on the only thread of the process.
std::optional<int> sealClientEnvironment() {
  if (auto st = lumrin::sealClientEnvironment(); !st) {
    logger().error("Failed to seal the database client environment", {{"err", st.error()}});
    return 1;
  }
  return std::nullopt;
}

// Dispatcher: round-robin failover over the endpoints, 60 s per request;
// its attempts counted per endpoint under the metrics prefix, each run on
// the worker of its request (the database endpoints end every blocking
// call at the request's deadline)
std::optional<int> buildDispatcher(Application& s) {
  auto counters = registerEndpointAttempts(s.registry, s.options.metricsExportPrefix, s.endpointNames);
  if (!counters) {
    logger().error("Error registering metrics", {{"prefix", s.options.metricsExportPrefix}, {"err", counters.error()}});
    return 1;
  }
  const int attempts = static_cast<int>(s.endpoints.size());
  s.dispatcher.emplace(s.endpoints, attempts, std::chrono::seconds(60),
                       dispatch::DispatchOptions{.names = s.endpointNames, .observer = std::move(counters.value())});
  return std::nullopt;
}

void createAdapter(Application& s) { s.createAdapter(); }

// The requests' memory budgets and read slots, with the heap trimmer that
// they ask after large requests
void createBudgets(Application& s) {
  RequestBudgetSettings settings;
  settings.concurrentReads = concurrentReads();
  s.createBudgets(settings);
}

// Every route is counted by its path and status; /write and /read also
// count their error answers as failed requests.
http::RouteTable buildRoutes(Application& s) {
  auto& m = s.metrics;
  const RequestResources res{*s.budgets, s.metrics, s.stop};
  http::RouteTable routes;
  auto add = [&](const std::string& path, http::Handler h, metrics::Counter* failed = nullptr) {
    routes.push_back({path, countedRoute(path, std::move(h), *s.requests, failed)});
    s.routeFailures.push_back({path, failed});
  };
  add("/", handleRoot);
  add("/write", writeHandler(s.adapter, res), &m.writeErrors);
  add("/read", readHandler(s.adapter, res), &m.readErrors);
  add("/metrics", makeMetricsHandler(s.registry, s.scrapes));
  add("/debug/vars", makeDebugVarsHandler(s.cmdline));
  return routes;
}

void installRoutes(Application& s) { s.router = std::make_unique<http::Router>(buildRoutes(s)); }

// Listening ...: the address as given on the command line
void logListening(const Application& s) { logger().info("Listening ...", {{"address", s.options.listenAddress}}); }

// Connecting ...: the one-line summary of the configured endpoints
void logConnecting(const Application& s) { logger().info("Connecting ...", {{"endpoints", toString(s.cfg)}}); }

// Serve HTTP until the listener fails or a stop signal's drain has ended;
// what the front end answers itself is counted like the routes' answers
Status serve(Application& s) { return s.serve(); }

// Final outcome: serving has ended. A listener that failed (the port taken,
// or broken later) ends the process with status 1, so that a supervisor
// sees the failure and restarts the service; a stop after SIGTERM or SIGINT
// whose requests have all been answered, with status 0.
int finalOutcome(const Status& st) {
  if (st.isOk()) {
    logger().info("Final outcome", {{"err", std::nullopt}});
    return 0;
  }
  logger().info("Final outcome", {{"err", st.error()}});
  return 1;
}

}  // namespace

Status registerStandardCollectors(metrics::Registry& registry, const metrics::ScrapeMetrics& scrapes,
                                  std::string_view prefix) {
  const std::string p(prefix);
  auto sampler = metrics::makeProcessSampler();
  if (auto st = registry.registerCollector(metrics::makeProcessCollector(sampler)); !st) return st;
  if (auto st = registry.registerCollector(metrics::makeRuntimeCollector(p, sampler)); !st) return st;
  return registry.registerCollector(metrics::makeScrapeCollector(scrapes));
}

int runAdapter(int argc, char** argv) {
  // A peer that went away must show up as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Only the signal thread takes the stop signals: blocked before any
  // other thread exists.
  const Status blocked = blockStopSignals();

  Application app;
  Application& s = app;
  for (int i = 0; i < argc; ++i) s.cmdline.emplace_back(argv[i] ? argv[i] : "");
  s.program = s.cmdline.empty() ? std::string() : s.cmdline.front();

  createLogger();
  if (!blocked) {
    logger().error("Failed to set up signals", {{"err", blocked.error()}});
    return 1;
  }
  logStartLines();
  if (auto rc = parseOptions(s)) return *rc;
  if (auto rc = printVersion(s)) return *rc;
  if (auto rc = makeConfig(s)) return *rc;
  if (auto rc = registerMetrics(s)) return *rc;
  if (auto rc = loadConfiguration(s)) return *rc;
  if (auto rc = loadWebConfiguration(s)) return *rc;
  if (auto rc = buildEndpoints(s)) return *rc;
  if (auto rc = sealClientEnvironment()) return *rc;
  if (auto rc = buildDispatcher(s)) return *rc;
  createAdapter(s);
  createBudgets(s);
  installRoutes(s);
  logListening(s);
  logConnecting(s);
  Status st = serve(s);
  return finalOutcome(st);
}

}  // namespace lpa
