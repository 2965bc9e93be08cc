#include "integration/prometheus_server.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/ports.h"
#include "support/raw_http.h"

namespace lpa::testing {

using namespace std::chrono_literals;

namespace {

std::optional<test::RawResponse> httpGet(uint16_t port, const std::string& target) {
  return test::exchange(port, test::simpleRequest("GET", target));
}

}  // namespace

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string urlEncode(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and %02X would print a
  // sign-extended byte too long for the buffer. "up{" becomes "up%7B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out.append(buf);
    }
  }
  return out;
}

// Only a missing or lost port leads to another of the three attempts; a program that cannot be
// launched or never gets ready fails at once.
std::unique_ptr<PrometheusServer> PrometheusServer::start(const std::string& dir,
                                                          const std::function<std::string(uint16_t)>& config) {
  std::filesystem::create_directories(dir);
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<PrometheusServer> s(new PrometheusServer());
    s->port_ = freePort();
    if (s->port_ == 0) continue;
    {
      // The block closes the stream, so the file is complete before the server reads it; a retry
      // overwrites it with the new port.
      std::ofstream f(dir + "/prometheus.yml", std::ios::trunc);
      f << config(s->port_);
    }
    test::ProcessSpec launch;
    launch.path = kPrometheus;
    launch.args = {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                   "--web.listen-address=127.0.0.1:" + std::to_string(s->port_), "--log.level=warn"};
    s->proc_ = test::Process::start(launch);
    if (!s->proc_) {
      ADD_FAILURE() << "cannot start " << kPrometheus;
      return nullptr;
    }
    if (uint16_t p = s->proc_->waitForPort(30); p != s->port_) {
      // Most likely the port was taken in the meantime: another port.
      why =
          "listening on " + std::to_string(p) + " instead of " + std::to_string(s->port_) + ": " + s->proc_->kill().err;
      continue;
    }
    // An open port is not enough: queries wait until /-/ready answers 200, polled for up to 30 s.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      auto r = httpGet(s->port_, "/-/ready");
      if (r && r->status == 200) return s;
    }
    ADD_FAILURE() << "Prometheus never got ready: " << s->proc_->stderrText();
    return nullptr;
  }
  ADD_FAILURE() << "Prometheus did not start on a free port, " << why;
  return nullptr;
}

std::optional<double> PrometheusServer::ownMetric(const std::string& metric) {
  auto r = httpGet(port_, "/metrics");
  if (!r || r->status != 200) return std::nullopt;
  for (const auto& line : test::splitLines(r->body)) {
    // The character after the name keeps out longer names with the same prefix, and "# HELP" lines
    // do not start with the name.
    if (line.starts_with(metric + "{") || line.starts_with(metric + " ")) {
      // The value follows the last space, so spaces inside label values do no harm: `m{a="b c"} 5`
      // gives 5.
      return std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    }
  }
  return std::nullopt;
}

// A failed look counts as 0, also when it is the last one, so the caller has to compare the result
// with `t`.
double PrometheusServer::sentBy(double t, std::chrono::seconds within, std::chrono::milliseconds every) {
  double sent = 0;
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(every)) {
    sent = ownMetric(kHighestSent).value_or(0);
    if (sent >= t) break;
  }
  return sent;
}

std::string PrometheusServer::query(const std::string& expr, long at) {
  auto r = httpGet(port_, "/api/v1/query?query=" + urlEncode(expr) + "&time=" + std::to_string(at));
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

void PrometheusAdapterTest::prepare(const std::string& tmpPrefix) {
  std::string tmpl = "/tmp/" + tmpPrefix + "-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Set only once mkdtemp has filled in the name, so TearDown removes no folder that was not
  // created.
  dir_ = tmpl;
  db_ = pg_.createDatabase();
  ASSERT_FALSE(db_.empty());
  auto proxy = PgProxy::startPlain(pg_.host(), pg_.port());
  ASSERT_TRUE(proxy) << proxy.error().text();
  proxy_ = std::move(*proxy);
}

void PrometheusAdapterTest::writeAdapterConfig() {
  std::ofstream(dir_ + "/adapter.yml", std::ios::trunc)
      << "lumrin_endpoints:\n" + test::endpointYaml(proxy_->host(), proxy_->port(), kScramUser, kScramPassword, db_);
}

void PrometheusAdapterTest::launchAdapter(const std::string& listen, const std::string& webConfigFile) {
  test::ProcessSpec launch;
  launch.args = {"-config.file", dir_ + "/adapter.yml", "-web.listen-address", listen};
  if (!webConfigFile.empty()) launch.args.insert(launch.args.end(), {"-web.config.file", webConfigFile});
  adapter_ = test::Process::start(launch);
  ASSERT_NE(adapter_, nullptr);
  adapterPort_ = adapter_->waitForPort();
  ASSERT_NE(adapterPort_, 0) << adapter_->stderrText();
}

void PrometheusAdapterTest::startAdapter(const std::string& webConfig) {
  std::ofstream(dir_ + "/web.yml") << webConfig;
  writeAdapterConfig();
  // With port 0 the system picks a free one, which launchAdapter reads back into adapterPort_ for
  // url().
  ASSERT_NO_FATAL_FAILURE(launchAdapter("127.0.0.1:0", dir_ + "/web.yml"));
}

// Users go before what they use: the servers, the adapter, the proxy, and last the folder with
// their files.
void PrometheusAdapterTest::TearDown() {
  writer_.reset();
  reader_.reset();
  if (adapter_) {
    auto out = adapter_->kill();
    if (HasFailure()) std::cerr << "adapter:\n" << out.err;
  }
  proxy_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string PrometheusAdapterTest::url(const char* path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(adapterPort_) + path;
}

// `endpoint` is pasted into the YAML entry, so its lines need two spaces of indent and a final
// newline.
void PrometheusAdapterTest::startWriter(const std::string& endpoint) {
  writer_ = PrometheusServer::start(dir_ + "/writer", [&](uint16_t self) {
    return "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "scrape_configs:\n- job_name: self\n  static_configs:\n  - targets: ['127.0.0.1:" +
           std::to_string(self) + "']\nremote_write:\n- url: " + url("/write") + "\n" + endpoint + kOneShardQueue;
  });
  ASSERT_NE(writer_, nullptr);
}

// The reader scrapes nothing, and read_recent makes it ask the adapter even for times its own
// storage would cover.
void PrometheusAdapterTest::startReader(const std::string& endpoint) {
  reader_ = PrometheusServer::start(dir_ + "/reader", [&](uint16_t) {
    return "remote_read:\n- url: " + url("/read") + "\n" + endpoint + "  read_recent: true\n";
  });
  ASSERT_NE(reader_, nullptr);
}

void PrometheusAdapterTest::expectReadBackExactly(std::initializer_list<const char*> exprs, long at) {
  for (const char* expr : exprs) {
    SCOPED_TRACE(expr);
    const std::string want = writer_->query(expr, at);
    ASSERT_TRUE(want.starts_with("200 ")) << want;
    ASSERT_NE(want.find("\"result\":[{"), std::string::npos) << want;  // not vacuous
    EXPECT_EQ(reader_->query(expr, at), want);
  }
  // An unreadable metric gives -1 and so fails here too.
  EXPECT_EQ(writerMetric("prometheus_remote_storage_samples_failed_total"), 0);
}

}  // namespace lpa::testing
