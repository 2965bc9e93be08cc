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
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/basic_auth.h"
#include "integration/prometheus_server.h"
#include "integration/test_pki.h"
#include "integration/tls_client.h"
#include "support/raw_http.h"
#include "support/write_body.h"

namespace lpa::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAliceSecret = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";  // alice:secret

class TlsBasicAuth : public PrometheusAdapterTest {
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
    scheme_ = "https";
    ASSERT_NO_FATAL_FAILURE(prepare("lpa-tlsauth"));
  }

  const test::TestPki& pki() const { return **pki_; }

  // The adapter with one web configuration: its certificate, alice's
  // password "secret", and a client certificate from the CA required when
  // `requireClientCert`.
  void startTlsAdapter(bool requireClientCert) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt), nullptr);
    std::string web =
        "tls_server_config:\n  cert_file: " + pki().serverCert + "\n  key_file: " + pki().serverKey + "\n";
    if (requireClientCert) {
      web += "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + pki().caCert + "\n";
    }
    web += "basic_auth_users:\n  alice: " + http::cryptHash("secret", salt) + "\n";
    ASSERT_NO_FATAL_FAILURE(startAdapter(web));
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
  bool clientCert_ = false;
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
  ASSERT_NO_FATAL_FAILURE(startTlsAdapter(c.requireClientCert));
  ASSERT_NO_FATAL_FAILURE(startWriter(credentials("secret")));
  ASSERT_NO_FATAL_FAILURE(startReader(credentials("secret")));
  // Waits until the samples of five seconds from the first one sent have all
  // been sent: the writer's first scrape may come some seconds after its start.
  double first = 0, sent = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && (first <= 0 || sent < first + 5);
       std::this_thread::sleep_for(300ms)) {
    sent = writerMetric(kHighestSent);
    if (first <= 0 && sent > 0) first = sent;
  }
  ASSERT_GT(first, 0) << adapter_->stderrText();
  ASSERT_GE(sent, first + 5) << adapter_->stderrText();
  // The raw samples of a window whose every sample has been sent.
  const long at = static_cast<long>(std::floor(sent)) - 1;
  ASSERT_NO_FATAL_FAILURE(expectReadBackExactly({"up[4s]", "scrape_samples_scraped[4s]", "prometheus_build_info"}, at));
  if (c.requireClientCert) {
    // The right password alone does not pass the handshake.
    test::TlsGet noCert;
    noCert.caFile = pki().caCert;
    noCert.extraHeaders = kAliceSecret;
    EXPECT_EQ(test::tlsGet(adapterPort_, noCert).status, 0);
  }
}

TEST_F(TlsBasicAuth, AWrongPasswordOverTlsFailsTheSendsAndStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(startTlsAdapter(false));
  ASSERT_NO_FATAL_FAILURE(startWriter(credentials("wrong")));
  double failed = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until && failed <= 0;
       std::this_thread::sleep_for(300ms)) {
    failed = writerMetric("prometheus_remote_storage_samples_failed_total");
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
  ASSERT_NO_FATAL_FAILURE(startTlsAdapter(false));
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
