// Self-tests of the PostgreSQL test cluster: the users and their login
// methods, TLS, the cloned databases with the table and the millisecond
// operators, the reject trigger, and restarting on the same port.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "integration/pg/test_db.h"

namespace lpa::testing {
namespace {

// Two routes lead to the server under test: libpq connections from connect(), which log in just as
// a client would, and PgServer's query() and exec(), which read catalogs and prepare data. A Conn
// owns its libpq handle and finishes it at the end of its scope, after a failed login too.
// scalar() folds a value, a NULL or an error into one string, so that a single comparison covers
// all three. Tests that stop or abandon a server start a private one, because the shared one has
// to stay up for the others.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// PQconnectdb hands back a connection object even when the login fails, so callers must check
// PQstatus before using it. The failed object still holds the error message and still has to be
// finished.
Conn connect(const std::string& dsn) { return Conn(PQconnectdb(dsn.c_str())); }

// Runs a query meant to give one row and returns its first column as text. A missing table gives
// "<error 42P01>"; a query that succeeds with no row or with two has no SQLSTATE and gives "<error
// >".
std::string scalar(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string v;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
    v = PQgetisnull(r, 0, 0) ? "<null>" : PQgetvalue(r, 0, 0);
  } else {
    // The field is null when the result carries no error, and building a std::string from a null
    // pointer is undefined, hence the fallback below.
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    v = std::string("<error ") + (code ? code : "") + ">";
  }
  // The pointers read above belong to the result, so v must have its copy before this call.
  PQclear(r);
  return v;
}

TEST(PgServerTest, UsersLogInWithTheirMethod) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  struct Case {
    const char* user;
    const char* password;
    const char* sslmode;
    const char* storedPrefix;  // how the server stores the password
  };
  // The stored form and the login method are separate things: kPlainUser sends its password as it
  // is, yet the server keeps a SCRAM verifier for it. kScramUser appears twice to show that its
  // login works with and without TLS.
  const Case cases[] = {
      {kScramUser, kScramPassword, "disable", "SCRAM-SHA-256$"},
      {kMd5User, kMd5Password, "disable", "md5"},
      {kPlainUser, kPlainPassword, "disable", "SCRAM-SHA-256$"},
      {kTlsUser, kTlsPassword, "verify-full", "SCRAM-SHA-256$"},
      {kScramUser, kScramPassword, "verify-full", "SCRAM-SHA-256$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " sslmode=" + c.sslmode);
    Conn conn = connect(pg.dsn(c.user, c.password, db, c.sslmode));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(scalar(conn.get(), "SELECT current_user"), c.user);
    EXPECT_EQ(PQsslInUse(conn.get()) == 1, std::string(c.sslmode) != "disable");
    // Full rights on the table of the schema named like the database.
    EXPECT_EQ(scalar(conn.get(), "SELECT count(*) FROM " + db + ".metrics"), "0");
    // "SCRAM-SHA-256$" is exactly 14 characters long, so left(..., 14) keeps the whole prefix and
    // cuts off the verifier itself.
    auto stored = pg.query(std::string("SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = '") + c.user + "'");
    ASSERT_TRUE(stored) << stored.error().text();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0][0].value_or("").rfind(c.storedPrefix, 0), 0u) << *(*stored)[0][0];
  }
  // The login method of each user, as the server applies it.
  auto rules = pg.query(
      "SELECT user_name[1], type, auth_method FROM pg_hba_file_rules "
      "WHERE user_name[1] LIKE 'lpa_%' ORDER BY line_number");
  ASSERT_TRUE(rules) << rules.error().text();
  std::string text;
  for (auto& r : *rules) text += *r[0] + " " + *r[1] + " " + *r[2] + "\n";
  // The server applies the first rule that matches, so the order counts: lpa_tls over TLS stops at
  // the hostssl line, while without TLS it skips that line and meets the reject.
  EXPECT_EQ(text,
            "lpa_tls hostssl scram-sha-256\n"
            "lpa_tls host reject\n"
            "lpa_md5 host md5\n"
            "lpa_plain host password\n");
}

TEST(PgServerTest, LoginRefusals) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  struct Case {
    std::string dsn;
    const char* message;
  };
  // Each message fragment pins the stage that refuses: the password check, the host rules ("no
  // encryption"), the right to connect, or the database lookup. The "_missing" case needs a
  // correct password, because authentication comes before the lookup.
  const Case cases[] = {
      {pg.dsn(kScramUser, "wrong", db), "password authentication failed"},
      {pg.dsn(kMd5User, "wrong", db), "password authentication failed"},
      {pg.dsn(kTlsUser, kTlsPassword, db, "disable"), "no encryption"},
      {pg.dsn(kNoConnectUser, kNoConnectPassword, db), "permission denied for database"},
      {pg.dsn(kScramUser, kScramPassword, db + "_missing"), "does not exist"},
      {pg.dsn(kSuperUser, "", "postgres"), "no encryption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    Conn conn = connect(c.dsn);
    ASSERT_NE(PQstatus(conn.get()), CONNECTION_OK);
    EXPECT_NE(std::string(PQerrorMessage(conn.get())).find(c.message), std::string::npos) << PQerrorMessage(conn.get());
  }
  // The certificate names localhost and 127.0.0.1, nothing else.
  std::string other = pg.dsn(kScramUser, kScramPassword, db, "verify-full");
  other.replace(other.find("host=127.0.0.1"), 14, "host=127.0.0.2");
  Conn conn = connect(other);
  EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK);
}

TEST(PgServerTest, TlsVerifiesAgainstTheClusterCa) {
  PgServer& pg = PgServer::shared();
  ASSERT_TRUE(pg.tls());
  ASSERT_FALSE(pg.caCertFile().empty());
  std::string dsn = "host=localhost port=" + std::to_string(pg.port()) + " user=" + kScramUser +
                    " password=" + kScramPassword + " dbname=postgres sslmode=verify-full" +
                    " sslrootcert=" + pg.caCertFile();
  Conn conn = connect(dsn);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(PQsslInUse(conn.get()), 1);
  // Without the CA the chain does not verify (system roots only).
  Conn bad =
      connect(pg.dsn(kScramUser, kScramPassword, "postgres", "disable") + " sslmode=verify-ca sslrootcert=system");
  EXPECT_NE(PQstatus(bad.get()), CONNECTION_OK);
}

TEST(PgServerTest, CreatedDatabaseHasTableOperatorsAndEscapes) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  // A second call must give another name, or tests sharing the server would see each other's rows.
  EXPECT_NE(db, pg.createDatabase());
  Conn conn = connect(pg.dsn(kScramUser, kScramPassword, db));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // The false makes the setting last for the session, not just the transaction, so the bare name
  // metrics resolves in the statements below. set_config returns the new value, which is why the
  // result equals db.
  ASSERT_EQ(scalar(conn.get(), "SELECT set_config('search_path', '" + db + "', false)"), db);
  PGresult* r = PQexec(conn.get(),
                       "INSERT INTO metrics (\"labels\", \"labels_hash\", \"timestamp\", \"value\", "
                       "\"valueRaw\") VALUES ('{\"job\":\"a\\'b\"}', '0123456789abcdef', "
                       "'1970-01-01 00:00:01.500+00', 1.5, 4609434218613702656)");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);

  // A backslash escapes the next character inside a literal.
  EXPECT_EQ(scalar(conn.get(), "SELECT labels->>'job' FROM metrics"), "a'b");
  // C++ turns the four backslashes into two, and the server reads those as one escaped backslash,
  // so the length is 1. Without escapes in plain literals it would be 2.
  EXPECT_EQ(scalar(conn.get(), "SELECT length('\\\\')"), "1");

  // timestamp vs. a bare integer: milliseconds since the epoch, both orders.
  struct Case {
    const char* cond;
    const char* count;
  };
  // The only row lies at 1500 ms, so 1499, 1500 and 1501 probe both sides of each comparison. With
  // the integer on the left the operator is mirrored: "1499 < timestamp" must agree with
  // "timestamp > 1499".
  const Case cases[] = {
      {"timestamp = 1500", "1"},
      {"timestamp = 1501", "0"},
      {"timestamp <= 1500", "1"},
      {"timestamp < 1500", "0"},
      {"timestamp >= 1500", "1"},
      {"timestamp > 1500", "0"},
      {"timestamp > 1499", "1"},
      {"timestamp < 1501", "1"},
      {"timestamp <> 1500", "0"},
      {"1500 = timestamp", "1"},
      {"1499 < timestamp", "1"},
      {"1500 < timestamp", "0"},
      {"1500 <= timestamp", "1"},
      {"1501 > timestamp", "1"},
      {"1500 >= timestamp", "1"},
      {"1500 > timestamp", "0"},
      {"timestamp >= -5", "1"},
      {"timestamp <= -5", "0"},
      // Beyond the range of timestamps: still an answer, not an error.
      {"timestamp <= 9223372036854775807", "1"},
      {"timestamp >= -9223372036854775808", "1"},
      {"timestamp >= 9223372036854775807", "0"},
      {"(timestamp <= 2000) AND (timestamp >= 1000)", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar(conn.get(), std::string("SELECT count(*) FROM metrics WHERE ") + c.cond), c.count) << c.cond;
  }
  // Sub-millisecond precision of the operand side is exact.
  EXPECT_EQ(scalar(conn.get(),
                   "SELECT lumrin_ms_to_timestamptz(1734567890123) = "
                   "timestamptz '2024-12-19 00:24:50.123+00'"),
            "t");
  // A negative count goes backwards from the epoch: -1 is the last millisecond of 1969, not a
  // value rounded to zero.
  EXPECT_EQ(scalar(conn.get(),
                   "SELECT lumrin_ms_to_timestamptz(-1) = "
                   "timestamptz '1969-12-31 23:59:59.999+00'"),
            "t");
}

TEST(PgServerTest, DatabaseWithoutTable) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase(false);
  ASSERT_FALSE(db.empty());
  Conn conn = connect(pg.dsn(kScramUser, kScramPassword, db));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // The schema is checked by itself because the error expected next would look the same if the
  // schema were missing too.
  EXPECT_EQ(scalar(conn.get(), "SELECT count(*) FROM pg_namespace WHERE nspname = '" + db + "'"), "1");
  EXPECT_EQ(scalar(conn.get(), "SELECT count(*) FROM " + db + ".metrics"), "<error 42P01>");
}

TEST(PgServerTest, RejectTriggerFailsMarkedRowsOnly) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  ASSERT_TRUE(pg.installRejectTrigger(db));
  // The labels are pasted into a quoted SQL literal, so they must not contain a single quote.
  auto insert = [&](const std::string& labels) {
    return pg.exec("INSERT INTO " + db + ".metrics VALUES ('" + labels + "', 'h', now(), 1, 1)", db);
  };
  EXPECT_TRUE(insert("{\"job\":\"ok\"}"));
  // The value of the "reject" label comes back as the SQLSTATE, so a test can choose the error it
  // wants per row.
  Status st = insert("{\"job\":\"x\",\"reject\":\"23514\"}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqlstate, "23514");
  EXPECT_NE(st.error().text().find("rejected by test trigger"), std::string::npos);
  st = insert("{\"reject\":\"53100\"}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqlstate, "53100");
  // Only the "ok" row remains; neither rejected insert left anything behind.
  auto n = pg.query("SELECT count(*) FROM " + db + ".metrics", db);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0][0], "1");
}

TEST(PgServerTest, PrivateClusterRestartsOnTheSamePort) {
  auto pg = PgServer::startPrivate({.tls = false});
  ASSERT_TRUE(pg);
  EXPECT_FALSE(pg->tls());
  EXPECT_TRUE(pg->caCertFile().empty());
  EXPECT_NE(pg->port(), PgServer::shared().port());
  std::string db = pg->createDatabase();
  ASSERT_FALSE(db.empty());
  ASSERT_TRUE(pg->exec("INSERT INTO " + db + ".metrics VALUES ('{}', 'h', now(), 1, 1)", db));

  // Without TLS a client that insists on it is refused.
  Conn tls = connect(pg->dsn(kScramUser, kScramPassword, db, "require"));
  EXPECT_NE(PQstatus(tls.get()), CONNECTION_OK);

  // Kept from before the stop, as the reference for both the start and the restart.
  const int port = pg->port();
  ASSERT_TRUE(pg->stop());
  EXPECT_FALSE(pg->isRunning());
  Conn down = connect(pg->dsn(kScramUser, kScramPassword, db));
  EXPECT_NE(PQstatus(down.get()), CONNECTION_OK);
  ASSERT_TRUE(pg->start());
  EXPECT_TRUE(pg->isRunning());
  EXPECT_EQ(pg->port(), port);
  ASSERT_TRUE(pg->restart());
  EXPECT_EQ(pg->port(), port);
  Conn up = connect(pg->dsn(kScramUser, kScramPassword, db));
  ASSERT_EQ(PQstatus(up.get()), CONNECTION_OK) << PQerrorMessage(up.get());
  // The row inserted before the stop is still there, so stopping and restarting keep the data.
  EXPECT_EQ(scalar(up.get(), "SELECT count(*) FROM " + db + ".metrics"), "1");
}

// A test process that dies without cleaning up leaves no cluster behind.
TEST(PgServerTest, ClusterOfADeadProcessIsRemoved) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto pg = PgServer::startPrivate({.tls = false});
    // On success the message is the directory, a newline and the port. A failed start sends "-",
    // which has no newline, so the parent's check for one fails and prints it.
    std::string msg = pg ? pg->dir() + "\n" + std::to_string(pg->port()) : std::string("-");
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);  // no destructors: the cluster is left running
  }
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  std::string msg;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  close(fds[0]);
  int st = 0;
  // Reaps the child, so that it does not linger as a zombie with its pid still taken.
  waitpid(child, &st, 0);
  auto nl = msg.find('\n');
  ASSERT_NE(nl, std::string::npos) << msg;
  const std::string dir = msg.substr(0, nl);
  const int port = std::stoi(msg.substr(nl + 1));
  // An empty path never exists, so the wait below would pass without having shown anything.
  ASSERT_FALSE(dir.empty());
  // The watcher notices within a second or so; allow plenty.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(dir) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // A removed directory alone does not prove that the server has stopped, so its old port is tried
  // as well.
  Conn conn = connect("host=127.0.0.1 port=" + std::to_string(port) +
                      " user=postgres dbname=postgres sslmode=disable connect_timeout=5");
  EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK);
}

}  // namespace
}  // namespace lpa::testing
