// TLS towards a real server: the client's TLS modes as resolved from the
// environment, and the endpoint's own TLS settings (always TLS, verified
// unless insecure TLS is allowed).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "lumrin/connect.h"
#include "lumrin/db_pool.h"
#include "lumrin/endpoint.h"
#include "lumrin/pool.h"
#include "support/endpoint_settings.h"
#include "support/scoped_env.h"

namespace lpa::lumrin {
namespace {

using lpa::testing::ScopedEnv;

using lpa::testing::PgServer;

Result<std::unique_ptr<Connection>> connectEndpoint(const EndpointSettings& s) {
  auto made = newLumrinEndpoint(s, makeServices());
  if (!made) return made.error();
  return makeConnection(made.value()->poolConf, Context::background().withTimeout(std::chrono::seconds(20)));
}

bool usesTls(const Connection& c) { return PQsslInUse(c.pg()) == 1; }

TEST(TlsPg, DefaultModeTriesTlsThenPlain) {
  PgServer& pg = PgServer::shared();
  ASSERT_TRUE(pg.tls());
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto c = connectEndpoint(
      testing::endpointSettings(pg.host(), pg.port(), testing::kScramUser, testing::kScramPassword, db));
  ASSERT_TRUE(c.isOk()) << c.error().message;
  EXPECT_TRUE(usesTls(**c));
  {
    // That TLS attempt verifies nothing, even with roots that do not know
    // the server's CA.
    ScopedEnv roots;
    roots.set("PGSSLROOTCERT", "/etc/ssl/certs/ca-certificates.crt");
    auto unverified = connectEndpoint(
        testing::endpointSettings(pg.host(), pg.port(), testing::kScramUser, testing::kScramPassword, db));
    ASSERT_TRUE(unverified.isOk()) << unverified.error().message;
    EXPECT_TRUE(usesTls(**unverified));
  }

  // The TLS-only user is rejected on plain connections (28000). Under
  // "allow" the plain attempt comes first; its refusal is no reason to stop.
  ScopedEnv env;
  env.set("PGSSLMODE", "allow");
  auto tlsUser =
      connectEndpoint(testing::endpointSettings(pg.host(), pg.port(), testing::kTlsUser, testing::kTlsPassword, db));
  ASSERT_TRUE(tlsUser.isOk()) << tlsUser.error().message;
  EXPECT_TRUE(usesTls(**tlsUser));

  env.set("PGSSLMODE", "disable");
  auto plain = connectEndpoint(
      testing::endpointSettings(pg.host(), pg.port(), testing::kScramUser, testing::kScramPassword, db));
  ASSERT_TRUE(plain.isOk()) << plain.error().message;
  EXPECT_FALSE(usesTls(**plain));
}

TEST(TlsPg, VerifyingModesFromTheEnvironment) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  ScopedEnv env;
  env.set("PGSSLMODE", "verify-full");
  env.set("PGSSLROOTCERT", pg.caCertFile());
  auto good = connectEndpoint(
      testing::endpointSettings(pg.host(), pg.port(), testing::kScramUser, testing::kScramPassword, db));
  ASSERT_TRUE(good.isOk()) << good.error().message;
  EXPECT_TRUE(usesTls(**good));

  // The system's roots do not include the test CA.
  env.set("PGSSLROOTCERT", "/etc/ssl/certs/ca-certificates.crt");
  auto untrusted = connectEndpoint(
      testing::endpointSettings(pg.host(), pg.port(), testing::kScramUser, testing::kScramPassword, db));
  ASSERT_FALSE(untrusted.isOk());
  EXPECT_NE(untrusted.error().message.find("`: tls error ("), std::string::npos) << untrusted.error().message;
}

TEST(TlsPg, EndpointTlsVerifiesUnlessInsecureIsAllowed) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto s = testing::endpointSettings(pg.host(), pg.port(), testing::kTlsUser, testing::kTlsPassword, db);
  s.enableTls = true;
  {
    // The test CA is not among the system's trusted certificates.
    auto c = connectEndpoint(s);
    ASSERT_FALSE(c.isOk());
    EXPECT_EQ(c.error().message.rfind(
                  "failed to connect to `host=127.0.0.1 user=lpa_tls database=" + db + "`: tls error (", 0),
              0u)
        << c.error().message;
    EXPECT_NE(c.error().message.find("certificate verify failed"), std::string::npos) << c.error().message;
  }
  {
    // PGSSLROOTCERT is for the client's TLS modes only: it neither adds to
    // the system's trusted certificates nor, naming no file, breaks them.
    ScopedEnv env;
    env.set("PGSSLROOTCERT", pg.caCertFile());
    auto c = connectEndpoint(s);
    ASSERT_FALSE(c.isOk());
    EXPECT_NE(c.error().message.find("certificate verify failed"), std::string::npos) << c.error().message;
    env.set("PGSSLROOTCERT", "/nonexistent/root.crt");
    env.set("SSL_CERT_FILE", pg.caCertFile());
    auto trusted = connectEndpoint(s);
    ASSERT_TRUE(trusted.isOk()) << trusted.error().message;
    EXPECT_TRUE(usesTls(**trusted));
  }
  {
    // The system's store can also be a directory of certificates named by
    // their subject hash.
    std::string dir = ::testing::TempDir() + "lpa-certdir-" + db;
    std::filesystem::create_directories(dir);
    FILE* f = std::fopen(pg.caCertFile().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* caCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(caCert, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(caCert));
    X509_free(caCert);
    std::filesystem::create_symlink(pg.caCertFile(), dir + "/" + name);
    ScopedEnv env;
    env.set("SSL_CERT_DIR", dir);
    auto c = connectEndpoint(s);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(c.isOk()) << c.error().message;
    EXPECT_TRUE(usesTls(**c));
  }
  {
    // The certificate's names are checked too: localhost is among them.
    ScopedEnv env;
    env.set("SSL_CERT_FILE", pg.caCertFile());
    auto other = s;
    other.host = "127.0.0.1";
    auto made = newLumrinEndpoint(other, makeServices());
    ASSERT_TRUE(made.isOk());
    ConnSettings conf = made.value()->poolConf;
    conf.attempts.front().host = "localhost";
    auto byName = makeConnection(conf, Context::background().withTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(byName.isOk()) << byName.error().message;
  }
  {
    // The endpoint's TLS settings override the environment's TLS mode.
    ScopedEnv env;
    env.set("PGSSLMODE", "disable");
    s.allowInsecureTls = true;
    auto c = connectEndpoint(s);
    ASSERT_TRUE(c.isOk()) << c.error().message;
    EXPECT_TRUE(usesTls(**c));
  }
}

TEST(TlsPg, ServerWithoutTls) {
  auto plainServer = PgServer::startPrivate({.tls = false});
  ASSERT_TRUE(plainServer);
  std::string db = plainServer->createDatabase();
  ASSERT_FALSE(db.empty());
  auto s = testing::endpointSettings(plainServer->host(), plainServer->port(), testing::kScramUser,
                                     testing::kScramPassword, db);
  // Default mode: the refused TLS attempt is followed by a plain one.
  auto c = connectEndpoint(s);
  ASSERT_TRUE(c.isOk()) << c.error().message;
  EXPECT_FALSE(usesTls(**c));

  // With the endpoint's TLS no plain attempt is made.
  s.enableTls = true;
  s.allowInsecureTls = true;
  auto tls = connectEndpoint(s);
  ASSERT_FALSE(tls.isOk());
  EXPECT_EQ(tls.error().message, "failed to connect to `host=127.0.0.1 user=lpa_scram database=" + db +
                                     "`: tls error (server refused TLS connection)");
}

TEST(TlsPg, ProxyRefusingTlsIsReachedPlain) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto proxy = testing::PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(proxy.isOk()) << proxy.error().text();
  proxy.value()->setSslAnswer(testing::SslAnswer::Refuse);
  auto s =
      testing::endpointSettings(pg.host(), proxy.value()->port(), testing::kScramUser, testing::kScramPassword, db);
  auto c = connectEndpoint(s);
  ASSERT_TRUE(c.isOk()) << c.error().message;
  EXPECT_FALSE(usesTls(**c));

  proxy.value()->setSslAnswer(testing::SslAnswer::Garbage);
  s.enableTls = true;
  auto garbage = connectEndpoint(s);
  ASSERT_FALSE(garbage.isOk());
  EXPECT_NE(garbage.error().message.find("`: tls error"), std::string::npos) << garbage.error().message;
}

}  // namespace
}  // namespace lpa::lumrin
