// One web configuration file with basic-authentication users given to
// Debian's Prometheus (--web.config.file) and to the adapter
// (-web.config.file): for each kind of credentials both answer the same
// status, WWW-Authenticate header and refusal body.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "http/basic_auth.h"
#include "integration/process_util.h"
#include "support/basic_credentials.h"
#include "support/bcrypt_hash.h"
#include "support/ports.h"
#include "support/raw_http.h"

namespace lpa::testing {
namespace {

using namespace std::chrono_literals;
// Runs both servers as child processes on files in one temporary directory, then sends each the
// same GET /metrics for every set of credentials. Prometheus's status is checked against the
// table, and the adapter's answer against Prometheus's, so the expected header and body texts come
// from the live reference rather than from constants. Both servers must be listening before the
// first case.
constexpr const char* kPrometheus = "/usr/bin/prometheus";

TEST(BasicAuthSideBySide, PrometheusAndTheAdapterAnswerAlike) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
  // mkdtemp replaces the X's in place, so this must be a writable array, and the path is copied
  // only after the call.
  char tmpl[] = "/tmp/lpa-auth-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // The end of this block closes both streams, so the files are complete before either server
    // starts.
    std::ofstream f(dir + "/web.yml");
    f << "basic_auth_users:\n  alice: " << test::bcryptHash("secret", 10, "$2y$")
      << "\n  bob: " << test::bcryptHash("other", 4, "$2y$") << "\n";
    std::ofstream p(dir + "/prometheus.yml");
    p << "global: {}\n";
  }
  // Prometheus gets a port picked beforehand, and waitForPort must report that same number; the
  // adapter binds port 0 and its port is learned afterwards.
  const uint16_t promPort = freePort();
  test::ProcessSpec prom;
  prom.path = kPrometheus;
  prom.args = {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
               "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--web.config.file=" + dir + "/web.yml",
               "--log.level=warn"};
  auto prometheus = test::Process::start(prom);
  ASSERT_NE(prometheus, nullptr);
  ASSERT_EQ(prometheus->waitForPort(30), promPort) << prometheus->stderrText();

  test::ProcessSpec ad;
  ad.args = {"-web.listen-address", "127.0.0.1:0", "-web.config.file", dir + "/web.yml"};
  auto adapter = test::Process::start(ad);
  ASSERT_NE(adapter, nullptr);
  const uint16_t adapterPort = adapter->waitForPort();
  ASSERT_NE(adapterPort, 0) << adapter->stderrText();

  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"no credentials", "", 401},
      {"unknown user", test::basicAuthorizationLine("carol:secret"), 401},
      {"wrong password", test::basicAuthorizationLine("alice:wrong"), 401},
      {"another user's password", test::basicAuthorizationLine("bob:secret"), 401},
      {"malformed base64", "Authorization: Basic a*b=\r\n", 401},
      {"other scheme", "Authorization: Bearer secret\r\n", 401},
      {"right credentials", test::basicAuthorizationLine("alice:secret"), 200},
      {"right credentials, other user", test::basicAuthorizationLine("bob:other"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<test::RawResponse> answers[2];
    const uint16_t ports[2] = {promPort, adapterPort};
    for (int i = 0; i < 2; ++i) {
      // Prometheus's storage may take a moment to be ready to serve /metrics.
      for (auto until = std::chrono::steady_clock::now() + 20s;; std::this_thread::sleep_for(100ms)) {
        answers[i] = test::exchange(ports[i], test::simpleRequest("GET", "/metrics", c.headers));
        // No answer or a 503 is retried every 100 ms for about 20 s. The deadline is tested after
        // the request, so at least one is sent and the last answer is kept: a lasting 503 then
        // fails the status check below.
        if ((answers[i] && answers[i]->status != 503) || std::chrono::steady_clock::now() > until) break;
      }
      ASSERT_TRUE(answers[i]) << (i == 0 ? "prometheus" : "adapter");
    }
    // The order follows ports: p is Prometheus, a the adapter.
    const auto& [p, a] = answers;
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(a->status, p->status);
    EXPECT_EQ(a->header("WWW-Authenticate"), p->header("WWW-Authenticate"));
    // Bodies are compared for refusals only, as a 200 carries each server's own metrics.
    if (c.status == 401) {
      EXPECT_EQ(a->body, p->body);
      EXPECT_EQ(a->header("Content-Type"), p->header("Content-Type"));
      EXPECT_EQ(a->header("X-Content-Type-Options"), p->header("X-Content-Type-Options"));
    }
  }
  // Both processes end before their directory, which holds Prometheus's data, is removed.
  prometheus->kill();
  adapter->kill();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace lpa::testing
