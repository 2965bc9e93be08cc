// Debian's Prometheus as a test's writer or reader of the adapter: one
// server on 127.0.0.1 with its configuration and storage in a folder of the
// test's, the few of its answers the tests compare, and the fixture of the
// tests that put the real adapter binary (with a web configuration file)
// between two of them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "integration/process_util.h"

namespace lpa::testing {

inline constexpr const char* kPrometheus = "/usr/bin/prometheus";
// The writer's own metric: the time stamp of the newest sample it has sent.
inline constexpr const char* kHighestSent = "prometheus_remote_storage_queue_highest_sent_timestamp_seconds";
// The end of a remote_write entry: one shard, so that samples go in the
// order they were appended, sent every second, retried soon, no metadata.
inline constexpr const char* kOneShardQueue =
    "  queue_config:\n    min_shards: 1\n    max_shards: 1\n    batch_send_deadline: 1s\n"
    "    min_backoff: 50ms\n    max_backoff: 1s\n  metadata_config:\n    send: false\n";

// Seconds since the epoch, as the servers' time stamps count them.
double nowSeconds();
// Percent-encodes all but letters, digits and "-_.~".
std::string urlEncode(std::string_view s);

class PrometheusServer {
 public:
  // Started with the configuration `config` makes of the server's own web
  // port (a server may scrape itself), and ready; null (with the test's
  // failure added) when it cannot be started on a free port.
  static std::unique_ptr<PrometheusServer> start(const std::string& dir,
                                                 const std::function<std::string(uint16_t)>& config);

  uint16_t port() const { return port_; }
  std::string log() { return proc_->stderrText(); }

  // The value of the unlabelled or first labelled sample of `metric` on the
  // server's own /metrics page.
  std::optional<double> ownMetric(const std::string& metric);
  // The server's highest sent time stamp (kHighestSent) once it reaches
  // `t`, looked at every `every`; the last one seen when `within` ends
  // first.
  double sentBy(double t, std::chrono::seconds within, std::chrono::milliseconds every);
  // The answer to an instant query at time `at`: "STATUS BODY", or
  // "no answer".
  std::string query(const std::string& expr, long at);

 private:
  PrometheusServer() = default;
  uint16_t port_ = 0;
  std::unique_ptr<test::Process> proc_;
};

// The adapter binary on a database of its own on the shared test server,
// reached through the wire proxy (which rewrites the reads' SQL for the
// test server), with the web configuration file a test writes; a writer and
// a reader Prometheus of the test's.
class PrometheusAdapterTest : public ::testing::Test {
 protected:
  // The test's folder (under /tmp, from `tmpPrefix`), database and proxy.
  void prepare(const std::string& tmpPrefix);
  // Writes the adapter's configuration: the test's database through the
  // proxy.
  void writeAdapterConfig();
  // Starts the adapter listening on `listen`, with the web configuration
  // file `webConfigFile` unless empty.
  void launchAdapter(const std::string& listen, const std::string& webConfigFile = "");
  // Writes `webConfig` and the adapter's configuration, and starts the
  // adapter on a port of its choosing.
  void startAdapter(const std::string& webConfig);
  void TearDown() override;

  // The adapter's URL of `path`, with `scheme_`.
  std::string url(const char* path) const;
  // A writer that scrapes itself every second and sends through the adapter
  // with `endpoint` (the remote_write entry's credentials and TLS settings).
  void startWriter(const std::string& endpoint);
  void startReader(const std::string& endpoint);
  // The reader answers each of `exprs` at time `at` exactly as the writer
  // does from its own storage, with some series (not vacuous), and the
  // writer failed to send no sample.
  void expectReadBackExactly(std::initializer_list<const char*> exprs, long at);
  // The value of the writer's own metric `name`; -1 when it cannot be read.
  double writerMetric(const std::string& name) { return writer_->ownMetric(name).value_or(-1); }

  std::string scheme_ = "http";
  PgServer& pg_ = PgServer::shared();
  std::string dir_, db_;
  std::unique_ptr<PgProxy> proxy_;
  std::unique_ptr<test::Process> adapter_;
  uint16_t adapterPort_ = 0;
  std::unique_ptr<PrometheusServer> writer_, reader_;
};

}  // namespace lpa::testing
