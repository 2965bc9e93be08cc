// Connecting endpoints to a real server: the connection string built from
// the configuration, the client environment variables and files, the
// login methods, and how a refused login ends the search for a server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "lumrin/connect.h"
#include "lumrin/db_pool.h"
#include "lumrin/endpoint.h"
#include "lumrin/pg_io.h"
#include "lumrin/pool.h"
#include "lumrin/resolve.h"
#include "support/endpoint_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace lpa::lumrin {
namespace {

using lpa::testing::ScopedEnv;

using lpa::testing::PgServer;

// Resolves the endpoint and makes one connection with its set-up.
Result<std::unique_ptr<Connection>> connectEndpoint(const EndpointSettings& s) {
  // Making the endpoint only resolves its settings into poolConf; the server is contacted by
  // makeConnection(), with 20 seconds for the whole attempt.
  auto made = newLumrinEndpoint(s, makeServices());
  if (!made) return made.error();
  return makeConnection(made.value()->poolConf, Context::background().withTimeout(std::chrono::seconds(20)));
}

// Returns the first column of the first result that has exactly one row. Errors come back as text
// in angle brackets, so a failed query shows its cause in the caller's EXPECT_EQ instead of
// needing a check of its own. A NULL reads as an empty string, since PQgetvalue() does not tell
// the two apart.
std::string scalar(Connection& c, const std::string& sql) {
  auto res = simpleQuery(c.pg(), sql, Context::background().withTimeout(std::chrono::seconds(10)));
  if (!res) return "<" + res.error().message + ">";
  if (auto st = firstError(res.value()); !st) return "<" + st.error().message + ">";
  for (auto& r : res.value())
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) return PQgetvalue(r.get(), 0, 0);
  return "<no row>";
}

TEST(ConnectPg, FullConnectionStringWithEveryLoginMethod) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  const std::pair<const char*, const char*> users[] = {{testing::kScramUser, testing::kScramPassword},
                                                       {testing::kMd5User, testing::kMd5Password},
                                                       {testing::kPlainUser, testing::kPlainPassword}};
  // Each user logs in with its own password, and the same checks then run on the connection; the
  // trace names the user whose login failed.
  for (auto [user, password] : users) {
    SCOPED_TRACE(user);
    auto s = testing::endpointSettings(pg, user, password, db);
    s.maxConnections = 3;
    auto c = connectEndpoint(s);
    ASSERT_TRUE(c.isOk()) << c.error().message;
    EXPECT_EQ(scalar(**c, "SELECT current_user"), user);
    EXPECT_EQ(scalar(**c, "SELECT current_database()"), db);
    // The schema is named like the database. current_schema() gives only a schema that exists on
    // the search path, so this also shows that the set-up ran.
    EXPECT_EQ(scalar(**c, "SELECT current_schema()"), db);
    // json, text, timestamptz, float8, int8
    EXPECT_EQ((*c)->writeParamTypes(), (std::vector<Oid>{114, 25, 1184, 701, 20}));
  }
}

TEST(ConnectPg, BuiltInEndpoint) {
  auto made = newLumrinEndpoint(testing::endpointSettings("localhost", 5432, "lumrin", "", ""), makeServices());
  ASSERT_TRUE(made.isOk()) << made.error().message;
  const auto& conf = made.value()->poolConf;
  // The empty password and schema leave no entry in the string; nothing stands there as a blank
  // value.
  EXPECT_EQ(conf.maskedDsn, "host=localhost port=5432 user=lumrin connect_timeout=10");
  // The one configured host gives two attempts, to be tried in turn.
  ASSERT_EQ(conf.attempts.size(), 2u);
  EXPECT_EQ(conf.connectTimeoutSeconds, 10);
  // No test server listens on the standard port; if one does, it knows no
  // user lumrin. Either way the failure names the built-in endpoint.
  auto c = makeConnection(conf, Context::background().withTimeout(std::chrono::seconds(20)));
  ASSERT_FALSE(c.isOk());
  // Only the start of the message is compared, because what follows depends on whether a server
  // listens on the port. The database is empty since no schema was configured.
  EXPECT_EQ(c.error().message.rfind("failed to connect to `host=localhost user=lumrin database=`: ", 0), 0u)
      << c.error().message;
}

TEST(ConnectPg, SocketDirectoryHost) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto s = testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db);
  // A host that is a directory path stands for the Unix socket in it, so this connection uses no
  // TCP.
  s.host = pg.socketDir();
  auto c = connectEndpoint(s);
  ASSERT_TRUE(c.isOk()) << c.error().message;
  EXPECT_EQ(scalar(**c, "SELECT current_user"), testing::kScramUser);
  // inet_client_addr() is NULL over a Unix socket, which coalesce turns into 'unix'; over TCP the
  // client's address would appear here and fail the test.
  EXPECT_EQ(scalar(**c, "SELECT coalesce(inet_client_addr()::text, 'unix')"), "unix");
  // libpq does not use TLS over Unix sockets.
  EXPECT_EQ(PQsslInUse((*c)->pg()), 0);
}

TEST(ConnectPg, WithoutSchemaNoDatabaseIsSentUnlessPgDatabase) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  // With an empty schema the client names no database at all.
  auto s = testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, "");
  {
    // The server falls back to a database named like the user, which does
    // not exist; that refusal ends the search at once.
    auto c = connectEndpoint(s);
    ASSERT_FALSE(c.isOk());
    // The two names differ on purpose: the part before the colon shows what the client asked for,
    // an empty database, while the server's text names the one it fell back to.
    EXPECT_EQ(c.error().message,
              "failed to connect to `host=127.0.0.1 user=lpa_scram database=`: server error "
              "(FATAL: database \"lpa_scram\" does not exist (SQLSTATE 3D000))");
    EXPECT_EQ(c.error().sqlstate, "3D000");
  }
  ScopedEnv env;
  // The variable must be set before the endpoint is made, since the settings are resolved there;
  // the check of poolConf.database below relies on that.
  env.set("PGDATABASE", db);
  // Without a schema the insert statement finds no table through the search
  // path of the database's default schema, so only connecting is checked.
  auto made = newLumrinEndpoint(s, makeServices());
  ASSERT_TRUE(made.isOk());
  EXPECT_EQ(made.value()->poolConf.database, db);
  auto conn = connect(made.value()->poolConf, Context::background().withTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(conn.isOk()) << conn.error().message;
}

TEST(ConnectPg, PasswordFromEnvironmentPasswordFileAndServiceFile) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  testing::TempDir dir("lpa-connect");
  {
    ScopedEnv env;
    env.set("PGPASSWORD", testing::kScramPassword);
    // The empty password leaves the choice to PGPASSWORD, so the login can succeed only if the
    // variable is read.
    auto c = connectEndpoint(testing::endpointSettings(pg, testing::kScramUser, "", db));
    ASSERT_TRUE(c.isOk()) << c.error().message;
    // A configured password is not replaced by the variable.
    auto wrong = connectEndpoint(testing::endpointSettings(pg, testing::kScramUser, "not-the-password", db));
    ASSERT_FALSE(wrong.isOk());
    // 28P01 is the server's code for a wrong password. PGPASSWORD still holds the right one, so
    // this refusal shows that the configured password was the one sent.
    EXPECT_EQ(wrong.error().sqlstate, "28P01") << wrong.error().message;
    EXPECT_NE(wrong.error().message.find(
                  "server error (FATAL: password authentication failed for user \"lpa_scram\" (SQLSTATE 28P01))"),
              std::string::npos)
        << wrong.error().message;
  }
  {
    ScopedEnv env;
    // Each line reads host:port:database:user:password, and the first match wins. The first line
    // matches everything but the host, so a lookup that ignored the host would send "wrong" and be
    // refused.
    std::string line = "otherhost:*:*:*:wrong\n127.0.0.1:" + std::to_string(pg.port()) + ":" + db + ":" +
                       testing::kMd5User + ":" + testing::kMd5Password + "\n";
    env.set("PGPASSFILE", dir.write("pgpass", line));
    auto c = connectEndpoint(testing::endpointSettings(pg, testing::kMd5User, "", db));
    ASSERT_TRUE(c.isOk()) << c.error().message;
    EXPECT_EQ(scalar(**c, "SELECT current_user"), testing::kMd5User);
  }
  {
    ScopedEnv env;
    // Besides the password, the service sets two values that can be read back from the server. The
    // timeout of 1000 is in milliseconds, which the server shows as "1s".
    env.set("PGSERVICEFILE", dir.write("services", "[lpa]\npassword=" + std::string(testing::kPlainPassword) +
                                                       "\napplication_name=from-service\n"
                                                       "options=-c statement_timeout=1000\n"));
    // Selects the section of that name in the file above.
    env.set("PGSERVICE", "lpa");
    auto made = newLumrinEndpoint(testing::endpointSettings(pg, testing::kPlainUser, "", db), makeServices());
    ASSERT_TRUE(made.isOk()) << made.error().message;
    auto c = makeConnection(made.value()->poolConf, Context::background().withTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(c.isOk()) << c.error().message;
    EXPECT_EQ(scalar(**c, "SHOW application_name"), "from-service");
    // "options" is the server's own start-up parameter.
    EXPECT_EQ(scalar(**c, "SHOW statement_timeout"), "1s");
  }
}

TEST(ConnectPg, ApplicationNameFromEnvironmentReachesTheServer) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  ScopedEnv env;
  // The process id keeps the name apart from that of another test process running at the same
  // time.
  std::string app = "lpa-app-" + std::to_string(::getpid());
  env.set("PGAPPNAME", app);
  auto c = connectEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db));
  ASSERT_TRUE(c.isOk()) << c.error().message;
  // The session is looked up by its backend's process id from a separate connection, so the name
  // compared is the one the server recorded, not the client's own copy.
  int pid = PQbackendPID((*c)->pg());
  auto rows = pg.query("SELECT application_name, datname FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
  ASSERT_TRUE(rows.isOk()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // A NULL column becomes an empty string and fails the comparison, where reading the empty
  // optional directly would be undefined.
  EXPECT_EQ((*rows)[0][0].value_or(""), app);
  EXPECT_EQ((*rows)[0][1].value_or(""), db);
}

TEST(ConnectPg, TargetSessionKindIsCheckedAfterConnecting) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  // The test server is a writable primary.
  const std::pair<const char*, const char*> cases[] = {
      {"any", nullptr},
      {"read-write", nullptr},
      {"primary", nullptr},
      {"prefer-standby", nullptr},
      {"read-only", "connection is not read only"},
      {"standby", "server is not in hot standby mode"},
  };
  // A null rejection means that the connection must succeed. "prefer-standby" is among these
  // because it is only a preference: with no standby to be found, a primary will do.
  for (auto [kind, rejection] : cases) {
    SCOPED_TRACE(kind);
    // Lives for one pass of the loop, so each kind is set in a fresh scope.
    ScopedEnv env;
    env.set("PGTARGETSESSIONATTRS", kind);
    auto c = connectEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db));
    if (!rejection) {
      EXPECT_TRUE(c.isOk()) << c.error().message;
      continue;
    }
    ASSERT_FALSE(c.isOk());
    // The rejection comes from the client's own check of a server it has reached, so the message
    // carries no server error and no SQLSTATE.
    EXPECT_EQ(c.error().message, "failed to connect to `host=127.0.0.1 user=lpa_scram database=" + db +
                                     "`: ValidateConnect failed (" + rejection + ")");
  }
}

TEST(ConnectPg, RefusedLoginIsNotRetriedOnTheNextHost) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  // The proxy leads to the same server, so a search that wrongly went on would reach it and be
  // counted.
  auto proxy = testing::PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(proxy.isOk()) << proxy.error().text();
  PgServer* server = &pg;
  // Connects with the server as first host and the proxy as second. The checks inside are EXPECT
  // because ASSERT returns without a value, which a lambda returning a result cannot do.
  auto twoHosts = [&](const std::string& user, const std::string& password, const std::string& schema) {
    auto made = newLumrinEndpoint(testing::endpointSettings(*server, user, password, schema), makeServices());
    EXPECT_TRUE(made.isOk());
    // The second host is the proxy, which counts who reaches it.
    std::string ports = std::to_string(pg.port()) + "," + std::to_string(proxy.value()->port());
    auto settings = resolveConnString("host=127.0.0.1,127.0.0.1 port=" + ports + " user=" + user + " password='" +
                                      password + "' database=" + schema + " connect_timeout=10");
    EXPECT_TRUE(settings.isOk()) << settings.error().message;
    // The set-up is taken from the endpoint's configuration, so a connection made here is prepared
    // as one from connectEndpoint() is.
    settings->setup = made.value()->poolConf.setup;
    return makeConnection(settings.value(), Context::background().withTimeout(std::chrono::seconds(20)));
  };
  struct Case {
    const char* user;
    const char* password;
    // When false, a database name that does not exist is used, so the password is right and the
    // refusal is about the database.
    bool realDb;
    std::string sqlstate;
  };
  // Three different refusals: a wrong password (28P01), a missing database (3D000) and a user
  // without the right to connect (42501).
  const Case refusals[] = {
      {testing::kScramUser, "wrong-password", true, "28P01"},
      {testing::kScramUser, testing::kScramPassword, false, "3D000"},
      {testing::kNoConnectUser, testing::kNoConnectPassword, true, "42501"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.sqlstate);
    auto r = twoHosts(c.user, c.password, c.realDb ? db : "no_such_db_lpa");
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().sqlstate, c.sqlstate) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("failed to connect to `host=127.0.0.1 user=", 0), 0u) << r.error().message;
  }
  // Checked once after the loop: the count adds up over all the refusals, so zero holds for each
  // of them.
  EXPECT_EQ(proxy.value()->connectionsAccepted(), 0u) << "a refused login must end the search";

  // A good login stays on the first host.
  auto ok = twoHosts(testing::kScramUser, testing::kScramPassword, db);
  ASSERT_TRUE(ok.isOk()) << ok.error().message;
  EXPECT_EQ(proxy.value()->connectionsAccepted(), 0u) << "the first host answered";
}

TEST(ConnectPg, UnreachableFirstHostFallsBackToTheNext) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto proxy = testing::PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(proxy.isOk()) << proxy.error().text();
  // The proxy still counts the connections it turns away, which the count of 2 below depends on.
  proxy.value()->setRefuseConnections(true);
  auto made = newLumrinEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db),
                                makeServices());
  ASSERT_TRUE(made.isOk());
  // A copy, so that the attempts can be replaced while the user, database and set-up stay those of
  // the endpoint.
  ConnSettings s = made.value()->poolConf;
  // First the refusing proxy (its TLS and plain attempt), then the server.
  s.attempts = {Attempt{"127.0.0.1", static_cast<uint16_t>(proxy.value()->port()), TlsSettings{}},
                Attempt{"127.0.0.1", static_cast<uint16_t>(proxy.value()->port()), std::nullopt},
                Attempt{"127.0.0.1", static_cast<uint16_t>(pg.port()), std::nullopt}};
  auto c = makeConnection(s, Context::background().withTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(c.isOk()) << c.error().message;
  // One for the TLS attempt and one for the plain attempt; the third went straight to the server.
  EXPECT_EQ(proxy.value()->connectionsAccepted(), 2u);

  // With every host failing, the last attempt's error is reported.
  s.attempts.pop_back();
  auto failed = makeConnection(s, Context::background().withTimeout(std::chrono::seconds(20)));
  ASSERT_FALSE(failed.isOk());
  // Only the prefix is fixed here; the rest depends on how the closed connection is reported.
  EXPECT_EQ(
      failed.error().message.rfind("failed to connect to `host=127.0.0.1 user=lpa_scram database=" + db + "`: ", 0), 0u)
      << failed.error().message;
}

TEST(ConnectPg, StalledServerEndsWithTimeout) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  auto proxy = testing::PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(proxy.isOk()) << proxy.error().text();
  // The stall begins at byte 0, so the connection opens but the server's first reply does not
  // arrive.
  proxy.value()->stallAfter(0, testing::StallMode::Both);
  auto made = newLumrinEndpoint(testing::endpointSettings(pg, testing::kScramUser, testing::kScramPassword, db),
                                makeServices());
  ASSERT_TRUE(made.isOk());
  ConnSettings s = made.value()->poolConf;
  // A single plain attempt, so the error reported is that of the stall and no other attempt
  // follows it.
  s.attempts = {Attempt{"127.0.0.1", static_cast<uint16_t>(proxy.value()->port()), std::nullopt}};
  // The context passed below has no deadline, so this one second is the only limit the test sets
  // on the wait.
  s.connectTimeoutSeconds = 1;
  auto c = makeConnection(s, Context::background());
  ASSERT_FALSE(c.isOk());
  // The message names the receive step: the time ran out while waiting for an answer, after the
  // connection itself had been made.
  EXPECT_EQ(c.error().message, "failed to connect to `host=127.0.0.1 user=lpa_scram database=" + db +
                                   "`: failed to receive message (timeout: context deadline exceeded)");
  proxy.value()->clearStall();
}

}  // namespace
}  // namespace lpa::lumrin
