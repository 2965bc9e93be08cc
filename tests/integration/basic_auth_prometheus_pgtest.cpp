// Debian's Prometheus as the sender and reader of an adapter with basic
// authentication: with the right credentials its samples are written and
// read back exactly; with a wrong password its sends fail (Prometheus
// counts the failed samples) and nothing is stored.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "http/basic_auth.h"
#include "integration/prometheus_server.h"
#include "support/raw_http.h"

namespace lpa::testing {
namespace {

using namespace std::chrono_literals;

class BasicAuthPrometheus : public PrometheusAdapterTest {
 protected:
  void SetUp() override {
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
    ASSERT_NO_FATAL_FAILURE(prepare("lpa-authprom"));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt), nullptr);
    ASSERT_NO_FATAL_FAILURE(startAdapter("basic_auth_users:\n  alice: " + http::cryptHash("secret", salt) + "\n"));
  }

  std::string basicAuth(const std::string& password) const {
    return "  basic_auth:\n    username: alice\n    password: " + password + "\n";
  }
};

TEST_F(BasicAuthPrometheus, RightCredentialsWriteAndReadBackExactly) {
  ASSERT_NO_FATAL_FAILURE(startWriter(basicAuth("secret")));
  ASSERT_NO_FATAL_FAILURE(startReader(basicAuth("secret")));
  const long start = static_cast<long>(std::ceil(nowSeconds()));
  double sent = 0;
  for (auto until = std::chrono::steady_clock::now() + 40s;
       std::chrono::steady_clock::now() < until && sent < double(start + 8); std::this_thread::sleep_for(300ms)) {
    sent = writerMetric(kHighestSent);
  }
  ASSERT_GE(sent, double(start + 8)) << adapter_->stderrText();
  // The raw samples of a window whose every sample has been sent.
  const long at = static_cast<long>(std::floor(sent)) - 2;
  ASSERT_NO_FATAL_FAILURE(expectReadBackExactly({"up[6s]", "scrape_samples_scraped[6s]", "prometheus_build_info"}, at));
}

TEST_F(BasicAuthPrometheus, AWrongPasswordFailsTheSendsAndStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(startWriter(basicAuth("wrong")));
  double failed = 0;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until && failed <= 0;
       std::this_thread::sleep_for(300ms)) {
    failed = writerMetric("prometheus_remote_storage_samples_failed_total");
  }
  EXPECT_GT(failed, 0) << adapter_->stderrText();
  ASSERT_NO_FATAL_FAILURE(startReader(basicAuth("secret")));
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
