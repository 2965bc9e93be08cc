// Debian's Prometheus as the sender and reader of an adapter with basic
// authentication: with the right credentials its samples are written and
// read back exactly; with a wrong password its sends fail (Prometheus
// counts the failed samples) and nothing is stored.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/basic_auth.h"
#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "integration/process_util.h"
#include "support/ports.h"
#include "support/raw_http.h"

namespace lpa::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kPrometheus = "/usr/bin/prometheus";

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<test::RawResponse> get(uint16_t port, const std::string& target) {
  return test::exchange(port, test::simpleRequest("GET", target));
}

// One Prometheus on 127.0.0.1; `config` is given its own port.
struct Prometheus {
  static std::unique_ptr<Prometheus> start(const std::string& dir, const std::function<std::string(uint16_t)>& config) {
    std::filesystem::create_directories(dir);
    auto s = std::make_unique<Prometheus>();
    s->port = freePort();
    std::ofstream(dir + "/prometheus.yml", std::ios::trunc) << config(s->port);
    test::ProcessSpec launch;
    launch.path = kPrometheus;
    launch.args = {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                   "--web.listen-address=127.0.0.1:" + std::to_string(s->port), "--log.level=warn"};
    s->proc = test::Process::start(launch);
    if (!s->proc || s->proc->waitForPort(30) != s->port) return nullptr;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      auto r = get(s->port, "/-/ready");
      if (r && r->status == 200) return s;
    }
    return nullptr;
  }
  // The value of the first sample of `metric` on its own /metrics page.
  double metric(const std::string& name) {
    auto r = get(port, "/metrics");
    if (!r) return -1;
    for (const auto& line : test::splitLines(r->body)) {
      if (line.starts_with(name + "{") || line.starts_with(name + " ")) {
        return std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
      }
    }
    return -1;
  }
  std::string query(const std::string& expr, long at) {
    std::string enc;
    for (char c : expr) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        enc += c;
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
        enc += b;
      }
    }
    auto r = get(port, "/api/v1/query?query=" + enc + "&time=" + std::to_string(at));
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  uint16_t port = 0;
  std::unique_ptr<test::Process> proc;
};

class BasicAuthPrometheus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
    char tmpl[] = "/tmp/lpa-authprom-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = pg_.createDatabase();
    ASSERT_FALSE(db_.empty());
    // Reads go through the proxy, which rewrites their SQL for the test server.
    auto proxy = PgProxy::startPlain(pg_.host(), pg_.port());
    ASSERT_TRUE(proxy) << proxy.error().text();
    proxy_ = std::move(*proxy);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt), nullptr);
    std::ofstream(dir_ + "/web.yml") << "basic_auth_users:\n  alice: " << http::cryptHash("secret", salt) << "\n";
    std::ofstream(dir_ + "/adapter.yml") << "lumrin_endpoints:\n" + test::endpointYaml(proxy_->host(), proxy_->port(),
                                                                                       kScramUser, kScramPassword, db_);
    test::ProcessSpec launch;
    launch.args = {"-config.file", dir_ + "/adapter.yml", "-web.listen-address",
                   "127.0.0.1:0",  "-web.config.file",    dir_ + "/web.yml"};
    adapter_ = test::Process::start(launch);
    ASSERT_NE(adapter_, nullptr);
    adapterPort_ = adapter_->waitForPort();
    ASSERT_NE(adapterPort_, 0) << adapter_->stderrText();
  }
  void TearDown() override {
    writer_.reset();
    reader_.reset();
    if (adapter_) adapter_->kill();
    proxy_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string basicAuth(const std::string& password) const {
    return "  basic_auth:\n    username: alice\n    password: " + password + "\n";
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(adapterPort_) + path; }

  // A writer that scrapes itself every second and sends through the adapter.
  void startWriter(const std::string& password) {
    writer_ = Prometheus::start(dir_ + "/writer", [&](uint16_t self) {
      return "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
             "scrape_configs:\n- job_name: self\n  static_configs:\n  - targets: ['127.0.0.1:" +
             std::to_string(self) + "']\nremote_write:\n- url: " + url("/write") + "\n" + basicAuth(password) +
             "  queue_config:\n    min_shards: 1\n    max_shards: 1\n    batch_send_deadline: 1s\n"
             "    min_backoff: 50ms\n    max_backoff: 1s\n  metadata_config:\n    send: false\n";
    });
    ASSERT_NE(writer_, nullptr);
  }
  void startReader() {
    reader_ = Prometheus::start(dir_ + "/reader", [&](uint16_t) {
      return "remote_read:\n- url: " + url("/read") + "\n" + basicAuth("secret") + "  read_recent: true\n";
    });
    ASSERT_NE(reader_, nullptr);
  }

  PgServer& pg_ = PgServer::shared();
  std::string dir_, db_;
  std::unique_ptr<PgProxy> proxy_;
  std::unique_ptr<test::Process> adapter_;
  uint16_t adapterPort_ = 0;
  std::unique_ptr<Prometheus> writer_, reader_;
};

TEST_F(BasicAuthPrometheus, RightCredentialsWriteAndReadBackExactly) {
  ASSERT_NO_FATAL_FAILURE(startWriter("secret"));
  ASSERT_NO_FATAL_FAILURE(startReader());
  const long start = static_cast<long>(std::ceil(nowSeconds()));
  const char* kSent = "prometheus_remote_storage_queue_highest_sent_timestamp_seconds";
  double sent = 0;
  for (auto until = std::chrono::steady_clock::now() + 40s;
       std::chrono::steady_clock::now() < until && sent < double(start + 8); std::this_thread::sleep_for(300ms)) {
    sent = writer_->metric(kSent);
  }
  ASSERT_GE(sent, double(start + 8)) << adapter_->stderrText();
  // The raw samples of a window whose every sample has been sent.
  const long at = static_cast<long>(std::floor(sent)) - 2;
  for (const char* expr : {"up[6s]", "scrape_samples_scraped[6s]", "prometheus_build_info"}) {
    SCOPED_TRACE(expr);
    const std::string want = writer_->query(expr, at);
    ASSERT_TRUE(want.starts_with("200 ")) << want;
    ASSERT_NE(want.find("\"result\":[{"), std::string::npos) << want;  // not vacuous
    EXPECT_EQ(reader_->query(expr, at), want);
  }
  EXPECT_EQ(writer_->metric("prometheus_remote_storage_samples_failed_total"), 0);
}

TEST_F(BasicAuthPrometheus, AWrongPasswordFailsTheSendsAndStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(startWriter("wrong"));
  double failed = 0;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until && failed <= 0;
       std::this_thread::sleep_for(300ms)) {
    failed = writer_->metric("prometheus_remote_storage_samples_failed_total");
  }
  EXPECT_GT(failed, 0) << adapter_->stderrText();
  ASSERT_NO_FATAL_FAILURE(startReader());
  const long at = static_cast<long>(nowSeconds());
  EXPECT_EQ(reader_->query("count(up) or vector(0)", at),
            "200 {\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"metric\":{},\"value\":[" +
                std::to_string(at) + ",\"0\"]}]}}");
  // The adapter counted the refusals under its write route.
  auto m =
      test::exchange(adapterPort_, test::simpleRequest("GET", "/metrics", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
  ASSERT_TRUE(m);
  EXPECT_NE(m->body.find("http_requests_total{code=\"401\",handler=\"/write\"}"), std::string::npos) << m->body;
}

}  // namespace
}  // namespace lpa::testing
