#include "lumrin/connect.h"

#include <gtest/gtest.h>

#include "lumrin/tls.h"

namespace lpa::lumrin {
namespace {

TEST(ParseServerError, ReadsSeverityCodeAndMessage) {
  struct Case {
    std::string libpq;
    std::optional<std::string> text;
    std::string code;
  };
  const Case cases[] = {
      {"connection to server at \"127.0.0.1\", port 5433 failed: FATAL:  28P01: password authentication failed "
       "for user \"x\"\nLOCATION:  auth_failed, auth.c:326\n",
       "FATAL: password authentication failed for user \"x\" (SQLSTATE 28P01)", "28P01"},
      {"FATAL:  3D000: database \"nope\" does not exist\n", "FATAL: database \"nope\" does not exist (SQLSTATE 3D000)",
       "3D000"},
      {"FATAL:  the database system is starting up\n", "FATAL: the database system is starting up", ""},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running?\n",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parseServerError(c.libpq);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.libpq;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.text);
    EXPECT_EQ(got->sqlstate, c.code);
  }
}

TEST(Connect, FailureNamesPrimaryHostUserDatabaseAndStep) {
  ConnSettings s;
  s.user = "u";
  s.database = "d";
  s.connectTimeoutSeconds = 5;
  // Port 1 on loopback: nothing listens there.
  s.attempts = {Attempt{"127.0.0.1", 1, std::nullopt}};
  auto c = connect(s, Context::background());
  ASSERT_FALSE(c.isOk());
  EXPECT_EQ(c.error().message.rfind("failed to connect to `host=127.0.0.1 user=u database=d`: dial error (", 0), 0u)
      << c.error().message;
  EXPECT_NE(c.error().message.find("Connection refused"), std::string::npos) << c.error().message;

  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto c2 = connect(s, cancelled);
  ASSERT_FALSE(c2.isOk());
  EXPECT_EQ(c2.error().message, "failed to connect to `host=127.0.0.1 user=u database=d`: dial error (context canceled)");
}

TEST(EndpointTls, ReplacesEveryNetworkAttemptWithOneTlsAttempt) {
  ConnSettings s;
  s.attempts = {Attempt{"db1", 5432, TlsSettings{}}, Attempt{"db1", 5432, std::nullopt},
                Attempt{"/run/sock", 5432, std::nullopt}, Attempt{"db2", 6000, std::nullopt}};
  auto verified = s;
  applyEndpointTls(verified, false);
  ASSERT_EQ(verified.attempts.size(), 3u);
  EXPECT_EQ(verified.attempts[0].host, "db1");
  EXPECT_EQ(verified.attempts[0].tls->mode, "verify-full");
  EXPECT_EQ(verified.attempts[0].tls->rootCert, kSystemRootCerts);
  EXPECT_FALSE(verified.attempts[1].tls) << "socket directories stay plain";
  EXPECT_EQ(verified.attempts[2].host, "db2");
  EXPECT_EQ(verified.attempts[2].tls->mode, "verify-full");

  auto op = s;
  op.operatorRootCert = "/etc/my-ca.pem";
  applyEndpointTls(op, false);
  EXPECT_EQ(op.attempts[0].tls->rootCert, "/etc/my-ca.pem");

  auto insecure = s;
  applyEndpointTls(insecure, true);
  EXPECT_EQ(insecure.attempts[0].tls->mode, "require");
  EXPECT_NE(insecure.attempts[0].tls->rootCert, kSystemRootCerts);
}

}  // namespace
}  // namespace lpa::lumrin
