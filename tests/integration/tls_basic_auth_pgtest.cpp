// TLS and basic authentication from one web configuration file on the real
// binary: Debian's Prometheus writes and reads back exactly over TLS with
// its credentials (trusting the CA alone, or also showing a client
// certificate the server requires); a wrong password over TLS fails its
// sends and stores nothing; and an authenticated write is answered and
// stored beside 2,000 connections that never finish their handshake.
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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/basic_auth.h"
#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "integration/process_util.h"
#include "integration/test_pki.h"
#include "integration/tls_client.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/write_body.h"

namespace lpa::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kAliceSecret = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";  // alice:secret

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<test::RawResponse> get(uint16_t port, const std::string& target) {
  return test::exchange(port, test::simpleRequest("GET", target));
}

// One Prometheus on 127.0.0.1, serving plain HTTP; `config` is given its
// own port.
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
  // The value of the first sample of `name` on its own /metrics page.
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

class TlsBasicAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new std::optional<test::TestPki>(
        test::makeTestPki(::testing::TempDir() + "tls_basic_auth_" + std::to_string(::getpid()) + "_pki"));
  }
  static void TearDownTestSuite() {
    if (pki_ && *pki_) {
      std::error_code ec;
      std::filesystem::remove_all((*pki_)->dir, ec);
    }
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->has_value()) << "openssl could not make the test certificates";
    char tmpl[] = "/tmp/lpa-tlsauth-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = pg_.createDatabase();
    ASSERT_FALSE(db_.empty());
    // Reads go through the proxy, which rewrites their SQL for the test server.
    auto proxy = PgProxy::startPlain(pg_.host(), pg_.port());
    ASSERT_TRUE(proxy) << proxy.error().text();
    proxy_ = std::move(*proxy);
  }
  void TearDown() override {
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

  const test::TestPki& pki() const { return **pki_; }

  // The adapter with one web configuration: its certificate, alice's
  // password "secret", and a client certificate from the CA required when
  // `requireClientCert`.
  void startAdapter(bool requireClientCert) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt), nullptr);
    std::string web =
        "tls_server_config:\n  cert_file: " + pki().serverCert + "\n  key_file: " + pki().serverKey + "\n";
    if (requireClientCert) {
      web += "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + pki().caCert + "\n";
    }
    web += "basic_auth_users:\n  alice: " + http::cryptHash("secret", salt) + "\n";
    std::ofstream(dir_ + "/web.yml") << web;
    std::ofstream(dir_ + "/adapter.yml") << "lumrin_endpoints:\n" + test::endpointYaml(proxy_->host(), proxy_->port(),
                                                                                       kScramUser, kScramPassword, db_);
    test::ProcessSpec launch;
    launch.args = {"-config.file", dir_ + "/adapter.yml", "-web.listen-address",
                   "127.0.0.1:0",  "-web.config.file",    dir_ + "/web.yml"};
    adapter_ = test::Process::start(launch);
    ASSERT_NE(adapter_, nullptr);
    adapterPort_ = adapter_->waitForPort();
    ASSERT_NE(adapterPort_, 0) << adapter_->stderrText();
    clientCert_ = requireClientCert;
  }

  // The basic_auth and tls_config of a remote endpoint in Prometheus's
  // configuration.
  std::string credentials(const std::string& password) const {
    std::string s = "  basic_auth:\n    username: alice\n    password: " + password +
                    "\n  tls_config:\n    ca_file: " + pki().caCert + "\n";
    if (clientCert_) s += "    cert_file: " + pki().clientCert + "\n    key_file: " + pki().clientKey + "\n";
    return s;
  }
  std::string url(const char* path) const { return "https://127.0.0.1:" + std::to_string(adapterPort_) + path; }

  // A writer that scrapes itself every second and sends through the adapter.
  void startWriter(const std::string& password) {
    writer_ = Prometheus::start(dir_ + "/writer", [&](uint16_t self) {
      return "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
             "scrape_configs:\n- job_name: self\n  static_configs:\n  - targets: ['127.0.0.1:" +
             std::to_string(self) + "']\nremote_write:\n- url: " + url("/write") + "\n" + credentials(password) +
             "  queue_config:\n    min_shards: 1\n    max_shards: 1\n    batch_send_deadline: 1s\n"
             "    min_backoff: 50ms\n    max_backoff: 1s\n  metadata_config:\n    send: false\n";
    });
    ASSERT_NE(writer_, nullptr);
  }
  void startReader() {
    reader_ = Prometheus::start(dir_ + "/reader", [&](uint16_t) {
      return "remote_read:\n- url: " + url("/read") + "\n" + credentials("secret") + "  read_recent: true\n";
    });
    ASSERT_NE(reader_, nullptr);
  }

  // A GET of the adapter over TLS with alice's credentials.
  test::TlsAnswer adapterGet(const std::string& path) const {
    test::TlsGet g;
    g.path = path;
    g.caFile = pki().caCert;
    if (clientCert_) {
      g.certFile = pki().clientCert;
      g.keyFile = pki().clientKey;
    }
    g.extraHeaders = kAliceSecret;
    return test::tlsGet(adapterPort_, g);
  }

  std::string scalar(const std::string& sql) const {
    auto rows = pg_.query(sql, db_);
    if (!rows) return "error: " + rows.error().message;
    if (rows->size() != 1 || rows->front().size() != 1 || !rows->front().front()) return "not one value";
    return *rows->front().front();
  }

  static inline std::optional<test::TestPki>* pki_ = nullptr;
  PgServer& pg_ = PgServer::shared();
  std::string dir_, db_;
  std::unique_ptr<PgProxy> proxy_;
  std::unique_ptr<test::Process> adapter_;
  uint16_t adapterPort_ = 0;
  bool clientCert_ = false;
  std::unique_ptr<Prometheus> writer_, reader_;
};

struct TrustCase {
  const char* name;
  bool requireClientCert;
  friend void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }
};

class TlsBasicAuthPrometheus : public TlsBasicAuth, public ::testing::WithParamInterface<TrustCase> {};

INSTANTIATE_TEST_SUITE_P(Trust, TlsBasicAuthPrometheus,
                         ::testing::Values(TrustCase{"CaOnly", false}, TrustCase{"RequiredClientCert", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(TlsBasicAuthPrometheus, RightCredentialsOverTlsWriteAndReadBackExactly) {
  const TrustCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startAdapter(c.requireClientCert));
  ASSERT_NO_FATAL_FAILURE(startWriter("secret"));
  ASSERT_NO_FATAL_FAILURE(startReader());
  // Waits until the samples of five seconds from the first one sent have all
  // been sent: the writer's first scrape may come some seconds after its start.
  const char* kSent = "prometheus_remote_storage_queue_highest_sent_timestamp_seconds";
  double first = 0, sent = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && (first <= 0 || sent < first + 5);
       std::this_thread::sleep_for(300ms)) {
    sent = writer_->metric(kSent);
    if (first <= 0 && sent > 0) first = sent;
  }
  ASSERT_GT(first, 0) << adapter_->stderrText();
  ASSERT_GE(sent, first + 5) << adapter_->stderrText();
  // The raw samples of a window whose every sample has been sent.
  const long at = static_cast<long>(std::floor(sent)) - 1;
  for (const char* expr : {"up[4s]", "scrape_samples_scraped[4s]", "prometheus_build_info"}) {
    SCOPED_TRACE(expr);
    const std::string want = writer_->query(expr, at);
    ASSERT_TRUE(want.starts_with("200 ")) << want;
    ASSERT_NE(want.find("\"result\":[{"), std::string::npos) << want;  // not vacuous
    EXPECT_EQ(reader_->query(expr, at), want);
  }
  EXPECT_EQ(writer_->metric("prometheus_remote_storage_samples_failed_total"), 0);
  if (c.requireClientCert) {
    // The right password alone does not pass the handshake.
    test::TlsGet noCert;
    noCert.caFile = pki().caCert;
    noCert.extraHeaders = kAliceSecret;
    EXPECT_EQ(test::tlsGet(adapterPort_, noCert).status, 0);
  }
}

TEST_F(TlsBasicAuth, AWrongPasswordOverTlsFailsTheSendsAndStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(startAdapter(false));
  ASSERT_NO_FATAL_FAILURE(startWriter("wrong"));
  double failed = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until && failed <= 0;
       std::this_thread::sleep_for(300ms)) {
    failed = writer_->metric("prometheus_remote_storage_samples_failed_total");
  }
  EXPECT_GT(failed, 0) << adapter_->stderrText();
  EXPECT_EQ(scalar("SELECT count(*) FROM " + db_ + ".metrics"), "0");
  // The refusals were answers of the write route, not failed handshakes.
  test::TlsAnswer m = adapterGet("/metrics");
  ASSERT_EQ(m.status, 200) << m.response;
  EXPECT_NE(m.response.find("http_requests_total{code=\"401\",handler=\"/write\"}"), std::string::npos) << m.response;
}

// Connections that never finish their handshake cost those connections
// only: an authenticated remote write beside them is answered and stored.
TEST_F(TlsBasicAuth, AnAuthenticatedWriteIsServedBesideSilentHandshakes) {
  ASSERT_NO_FATAL_FAILURE(startAdapter(false));
  std::vector<std::unique_ptr<test::RawConnection>> silent;
  for (int i = 0; i < 2000; ++i) {
    silent.push_back(std::make_unique<test::RawConnection>(adapterPort_, 10));
    // Half send the start of a ClientHello and stop there.
    if (i % 2 == 0) silent.back()->send(std::string("\x16\x03\x01\x02\x00", 5));
  }
  const int64_t ms = static_cast<int64_t>(nowSeconds()) * 1000;
  const std::string body =
      write::oneSeriesWriteBody({{"__name__", "tls_auth_probe"}, {"job", "silent"}}, {{0.25, ms - 1000}, {-3.5, ms}});
  test::TlsGet post;
  post.caFile = pki().caCert;
  post.raw = std::string("POST /write HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n") + kAliceSecret +
             "Content-Type: application/x-protobuf\r\nContent-Encoding: snappy\r\n"
             "X-Prometheus-Remote-Write-Version: 0.1.0\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
  test::TlsAnswer a = test::tlsGet(adapterPort_, post);
  ASSERT_EQ(a.status, 200) << a.response;
  EXPECT_EQ(scalar("SELECT string_agg(value::text || '@' || (extract(epoch from \"timestamp\") * 1000)::bigint, ' '"
                   " ORDER BY \"timestamp\") FROM " +
                   db_ + ".metrics WHERE labels->>'__name__' = 'tls_auth_probe' AND labels->>'job' = 'silent'"),
            "0.25@" + std::to_string(ms - 1000) + " -3.5@" + std::to_string(ms));
  EXPECT_EQ(scalar("SELECT count(*) FROM " + db_ + ".metrics"), "2");
}

}  // namespace
}  // namespace lpa::testing
