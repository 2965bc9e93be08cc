// Debian's Prometheus on both sides of the adapter. A writing Prometheus
// scrapes the adapter and itself every second and remote-writes the samples
// through the adapter (and the wire proxy) into the test database; a reading
// Prometheus without any local data has the adapter as its remote_read
// target. Over the time range whose samples the writer has sent, the reader
// must answer PromQL range queries with exactly the series and values that
// the writer answers from its own storage, also when the adapter was
// stopped with SIGTERM and started again while the writer was sending.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/prometheus_server.h"
#include "integration/test_pki.h"
#include "support/ports.h"
#include "support/raw_http.h"

namespace lpa::testing {
namespace {

using namespace std::chrono_literals;

std::optional<test::RawResponse> httpGet(uint16_t port, const std::string& target) {
  return test::exchange(port, test::simpleRequest("GET", target));
}

// A range-query answer: per series (its labels as one sorted text) the
// "time value" pairs as Prometheus wrote them.
using Matrix = std::map<std::string, std::vector<std::string>>;

Result<Matrix> matrixAnswer(uint16_t port, const std::string& target);

Result<Matrix> queryRange(uint16_t port, const std::string& expr, long start, long end) {
  return matrixAnswer(port, "/api/v1/query_range?query=" + urlEncode(expr) + "&start=" + std::to_string(start) +
                                "&end=" + std::to_string(end) + "&step=1");
}

// The samples of a range selector (`expr` is one) as stored, at time `at`.
Result<Matrix> querySamples(uint16_t port, const std::string& expr, long at) {
  return matrixAnswer(port, "/api/v1/query?query=" + urlEncode(expr) + "&time=" + std::to_string(at));
}

Result<Matrix> matrixAnswer(uint16_t port, const std::string& target) {
  auto r = httpGet(port, target);
  if (!r) return Error("no answer to " + target);
  rapidjson::Document doc;
  doc.Parse(r->body.c_str(), r->body.size());
  if (doc.HasParseError() || !doc.IsObject()) return Error("not JSON: " + r->body);
  if (r->status != 200 || !doc.HasMember("status") || doc["status"] != "success") {
    return Error("status " + std::to_string(r->status) + ": " + r->body);
  }
  // A remote read that failed shows as a warning on an otherwise
  // successful answer.
  if (doc.HasMember("warnings")) return Error("warnings: " + r->body);
  const auto& data = doc["data"];
  if (!data.IsObject() || !data.HasMember("result") || !data["result"].IsArray() || !data.HasMember("resultType") ||
      data["resultType"] != "matrix") {
    return Error("not a matrix: " + r->body);
  }
  Matrix m;
  for (const auto& series : data["result"].GetArray()) {
    std::map<std::string, std::string> labels;
    for (const auto& l : series["metric"].GetObject()) labels[l.name.GetString()] = l.value.GetString();
    std::string key = "{";
    for (const auto& [n, v] : labels) key += n + "=\"" + v + "\",";
    key += "}";
    std::vector<std::string> points;
    for (const auto& p : series["values"].GetArray()) {
      char t[64];
      std::snprintf(t, sizeof t, "%.3f ", p[0].GetDouble());
      points.push_back(t + std::string(p[1].GetString()));
    }
    m.emplace(std::move(key), std::move(points));
  }
  return m;
}

// "" when equal, else the first difference.
std::string difference(const Matrix& want, const Matrix& got) {
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) return "missing series " + k;
    if (it->second == v) continue;
    for (std::size_t i = 0; i < std::max(v.size(), it->second.size()); ++i) {
      std::string a = i < v.size() ? v[i] : "(none)", b = i < it->second.size() ? it->second[i] : "(none)";
      if (a != b) return "series " + k + " point " + std::to_string(i) + ": want " + a + ", got " + b;
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) return "extra series " + k;
  }
  return "";
}

class PrometheusEndToEnd : public PrometheusAdapterTest {
 protected:
  void SetUp() override {
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
    ASSERT_NO_FATAL_FAILURE(prepare("lpa-prom"));
    writeAdapterConfig();
    ASSERT_NO_FATAL_FAILURE(launchAdapter("127.0.0.1:0"));
  }

  struct Queue {
    int maxSamplesPerSend;
    const char* batchSendDeadline;
    const char* maxBackoff;
  };
  // A writer that scrapes `jobs` (entries of scrape_configs) and itself
  // every second, and sends through the adapter on one shard with `queue`.
  std::string writerConfig(uint16_t self, const std::string& jobs, const Queue& queue) const {
    return "global:\n"
           "  scrape_interval: 1s\n"
           "  scrape_timeout: 1s\n"
           "  evaluation_interval: 1s\n"
           "scrape_configs:\n" +
           jobs +
           "- job_name: prometheus\n"
           "  static_configs:\n"
           "  - targets: ['127.0.0.1:" +
           std::to_string(self) +
           "']\n"
           "remote_write:\n"
           "- url: " +
           url("/write") +
           "\n"
           "  remote_timeout: 10s\n"
           "  queue_config:\n"
           "    capacity: 20000\n"
           "    min_shards: 1\n"
           "    max_shards: 1\n"
           "    max_samples_per_send: " +
           std::to_string(queue.maxSamplesPerSend) +
           "\n"
           "    batch_send_deadline: " +
           queue.batchSendDeadline +
           "\n"
           "    min_backoff: 50ms\n"
           "    max_backoff: " +
           queue.maxBackoff +
           "\n"
           "  metadata_config:\n"
           "    send: false\n";
  }
};

TEST_F(PrometheusEndToEnd, RemoteReadAnswersAsTheWritersOwnStorage) {
  const std::string adapterTarget = "127.0.0.1:" + std::to_string(adapterPort_);
  // One shard: samples are sent in the order they were appended, so every
  // sample up to the highest sent timestamp, less a margin for scrapes of
  // the two targets that are appended out of order (a scrape takes at most
  // its one-second time-out), is in the database.
  writer_ = PrometheusServer::start(dir_ + "/writer", [&](uint16_t self) {
    return writerConfig(self,
                        "- job_name: adapter\n"
                        "  static_configs:\n"
                        "  - targets: ['" +
                            adapterTarget + "']\n",
                        {.maxSamplesPerSend = 5000, .batchSendDeadline = "1s", .maxBackoff = "1s"});
  });
  ASSERT_NE(writer_, nullptr);
  const long start = static_cast<long>(std::floor(nowSeconds()));
  ASSERT_NO_FATAL_FAILURE(startReader("  remote_timeout: 30s\n"));

  // About a dozen seconds of scrapes, sent.
  const double sent = writer_->sentBy(static_cast<double>(start + 14), 45s, 500ms);
  ASSERT_GE(sent, static_cast<double>(start + 14)) << "the writer did not send its samples\nwriter:\n"
                                                   << writer_->log() << "\nadapter:\n"
                                                   << adapter_->stderrText();
  const long end = static_cast<long>(std::floor(sent)) - 3;

  struct Case {
    std::string expr;
    std::size_t series;  // how many series the answer has
  };
  const std::vector<Case> cases = {
      {"up", 2},
      {"scrape_duration_seconds{job=\"adapter\"}", 1},
      {"rate(process_cpu_seconds_total[5s])", 2},
      {"rate(lumrin_prometheus_adapter_write_latency_seconds_count[3s])", 1},
      {"sum by (job) (scrape_samples_scraped)", 2},
      {"count by (job) ({__name__=~\"process_.+\"})", 2},
      {"up{job=~\"adapt.*\"}", 1},
      // Matchers are anchored at both ends: "adapt" matches no job fully.
      {"up{job=~\"adapt\"}", 0},
      {"up{job!~\"adapt\"}", 2},
      {"scrape_samples_scraped{job!=\"adapter\",instance=~\".+:.+\"}", 1},
      // A label that a series lacks is the empty text, which differs from
      // "x": both up series have no version label and are selected.
      {"{__name__=~\"up|prometheus_build_info\",version!=\"x\"}", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto want = queryRange(writer_->port(), c.expr, start, end);
    ASSERT_TRUE(want) << want.error().text();
    auto got = queryRange(reader_->port(), c.expr, start, end);
    ASSERT_TRUE(got) << got.error().text() << "\nreader:\n" << reader_->log();
    EXPECT_EQ(want->size(), c.series);
    EXPECT_EQ(difference(*want, *got), "");
    // Not vacuous: points to compare (fewer for rate() where scrapes came late).
    for (const auto& [k, points] : *want) EXPECT_GE(points.size(), 2u) << k;
  }
  EXPECT_EQ(adapter_->stderrText().find("level=error"), std::string::npos) << adapter_->stderrText();
}

// Both servers reach the adapter over TLS, as each case of the web
// configuration file asks: the server's certificate checked against the CA,
// and also a client certificate that the adapter requires and verifies.
// What the writer sent is read back exactly.
TEST_F(PrometheusEndToEnd, RemoteWriteAndReadOverTls) {
  auto pki = test::makeTestPki(dir_ + "/pki");
  ASSERT_TRUE(pki) << "openssl could not make the test certificates";
  struct Case {
    std::string name, serverTls, clientTls;
  };
  const std::vector<Case> cases = {
      {"server certificate", "", "    ca_file: " + pki->caCert + "\n"},
      {"client certificate required",
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + pki->caCert + "\n",
       "    ca_file: " + pki->caCert + "\n    cert_file: " + pki->clientCert + "\n    key_file: " + pki->clientKey +
           "\n"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string web = dir_ + "/web" + std::to_string(round) + ".yml";
    std::ofstream(web) << "tls_server_config:\n  cert_file: " << pki->serverCert << "\n  key_file: " << pki->serverKey
                       << "\n"
                       << c.serverTls;
    adapter_->kill();
    // A database of its own for each round.
    db_ = pg_.createDatabase();
    ASSERT_FALSE(db_.empty());
    writeAdapterConfig();
    ASSERT_NO_FATAL_FAILURE(launchAdapter("127.0.0.1:0", web));
    const std::string base = "https://localhost:" + std::to_string(adapterPort_);
    writer_ = PrometheusServer::start(dir_ + "/tls-writer" + std::to_string(round), [&](uint16_t self) {
      return "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
             "scrape_configs:\n- job_name: prometheus\n  static_configs:\n  - targets: ['127.0.0.1:" +
             std::to_string(self) + "']\nremote_write:\n- url: " + base +
             "/write\n  remote_timeout: 10s\n  tls_config:\n" + c.clientTls + kOneShardQueue;
    });
    ASSERT_NE(writer_, nullptr);
    const long start = static_cast<long>(std::floor(nowSeconds()));
    reader_ = PrometheusServer::start(dir_ + "/tls-reader" + std::to_string(round), [&](uint16_t) {
      return "remote_read:\n- url: " + base + "/read\n  read_recent: true\n  remote_timeout: 30s\n  tls_config:\n" +
             c.clientTls;
    });
    ASSERT_NE(reader_, nullptr);
    const double sent = writer_->sentBy(static_cast<double>(start + 12), 45s, 500ms);
    ASSERT_GE(sent, static_cast<double>(start + 12)) << "the writer did not send its samples\nwriter:\n"
                                                     << writer_->log() << "\nadapter:\n"
                                                     << adapter_->stderrText();
    const long end = static_cast<long>(std::floor(sent)) - 3;
    for (const char* expr : {"up", "scrape_samples_scraped", "prometheus_build_info"}) {
      SCOPED_TRACE(expr);
      auto want = queryRange(writer_->port(), expr, start, end);
      ASSERT_TRUE(want) << want.error().text();
      auto got = queryRange(reader_->port(), expr, start, end);
      ASSERT_TRUE(got) << got.error().text() << "\nreader:\n" << reader_->log();
      EXPECT_EQ(want->size(), 1u);
      EXPECT_EQ(difference(*want, *got), "");
      for (const auto& [k, points] : *want) EXPECT_GE(points.size(), 2u) << k;
    }
    writer_.reset();
    reader_.reset();
    EXPECT_EQ(adapter_->stderrText().find("level=error"), std::string::npos) << adapter_->stderrText();
  }
}

// The writer sends at a steady rate while the adapter is stopped with
// SIGTERM and started again on the same port. Every sample the writer sent
// is stored once: the rows of a time range are as many as the writer holds
// in its own storage for it, and a reader through the adapter counts the
// same.
TEST_F(PrometheusEndToEnd, SamplesSentThroughAStopAndRestartAreStoredOnce) {
  // Prometheus is told the adapter's address once: the adapter comes back
  // on a fixed port.
  ASSERT_EQ(::kill(adapter_->pid(), SIGTERM), 0);
  ASSERT_EQ(adapter_->wait(60).exitStatus, 0);
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(launchAdapter("127.0.0.1:" + std::to_string(port)));

  writer_ = PrometheusServer::start(dir_ + "/writer", [&](uint16_t self) {
    return writerConfig(self, "", {.maxSamplesPerSend = 500, .batchSendDeadline = "200ms", .maxBackoff = "500ms"});
  });
  ASSERT_NE(writer_, nullptr);
  const long start = static_cast<long>(std::floor(nowSeconds()));
  auto sentBy = [&](double t, std::chrono::seconds within) { return writer_->sentBy(t, within, 200ms); };
  ASSERT_GE(sentBy(static_cast<double>(start + 4), 30s), static_cast<double>(start + 4)) << writer_->log();

  // Stopped while the writer sends, and started again at once.
  const double stoppedAt = nowSeconds();
  ASSERT_EQ(::kill(adapter_->pid(), SIGTERM), 0);
  const auto stopped = adapter_->wait(60);
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("msg=\"Final outcome\" err=null"), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find("level=error"), std::string::npos) << stopped.err;
  ASSERT_NO_FATAL_FAILURE(launchAdapter("127.0.0.1:" + std::to_string(port)));
  ASSERT_EQ(adapterPort_, port);

  const double sent = sentBy(stoppedAt + 5, 30s);
  ASSERT_GE(sent, stoppedAt + 5) << "the writer did not send after the restart\nwriter:\n"
                                 << writer_->log() << "\nadapter:\n"
                                 << adapter_->stderrText();
  // With one shard, samples go in the order they were appended: those up to
  // the highest sent time stamp, less a margin for scrapes appended late,
  // have all been answered.
  const long end = static_cast<long>(std::floor(sent)) - 3;
  ASSERT_GT(static_cast<double>(end), stoppedAt);
  // Every sample of (start, end] as the writer holds it (staleness markers
  // are not among them), and the rows of that range without the markers.
  const std::string all = "{__name__=~\".+\"}[" + std::to_string(end - start) + "s]";
  auto written = querySamples(writer_->port(), all, end);
  ASSERT_TRUE(written) << written.error().text();
  size_t samples = 0;
  for (const auto& [series, points] : *written) samples += points.size();
  EXPECT_GT(samples, 1000u);
  auto rows = pg_.query("SELECT count(*) FROM " + db_ + ".metrics WHERE \"timestamp\" > to_timestamp(" +
                            std::to_string(start) + ") AND \"timestamp\" <= to_timestamp(" + std::to_string(end) +
                            ") AND \"valueRaw\" <> 9218868437227405314",
                        db_);
  ASSERT_TRUE(rows.isOk()) << rows.error().message;
  EXPECT_EQ(std::stoull(*(*rows)[0][0]), samples);

  // A reader through the adapter: the same samples, series by series.
  ASSERT_NO_FATAL_FAILURE(startReader("  remote_timeout: 30s\n"));
  auto read = querySamples(reader_->port(), all, end);
  ASSERT_TRUE(read) << read.error().text() << "\nreader:\n" << reader_->log();
  EXPECT_EQ(difference(*written, *read), "");
  auto counted = queryRange(reader_->port(), "count_over_time(up[" + std::to_string(end - start) + "s])", end, end);
  auto wantCounted = queryRange(writer_->port(), "count_over_time(up[" + std::to_string(end - start) + "s])", end, end);
  ASSERT_TRUE(counted && wantCounted);
  EXPECT_EQ(difference(*wantCounted, *counted), "");
  EXPECT_EQ(adapter_->stderrText().find("level=error"), std::string::npos) << adapter_->stderrText();
}

}  // namespace
}  // namespace lpa::testing
