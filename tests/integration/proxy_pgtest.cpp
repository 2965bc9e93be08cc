// Self-tests of the wire proxy, through libpq against the real test cluster.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"

namespace lpa::testing {
namespace {

// PQconnectdb hands back a connection object even when connecting failed, and it still has to go
// through PQfinish. Owning it in a Conn covers the tests that expect a failed connection as well
// as the early returns of the ASSERT macros.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
// A PGresult is freed separately from its connection, so each result gets its own owner.
struct ResDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResDeleter>;

// Each row gives a statement and the exact text the rewriting must produce. A subscript with a
// plain string literal becomes a parenthesised ->> lookup, and the literal itself is copied byte
// for byte. A literal after ~ or !~ is wrapped in ^(?: and )$ so that the pattern has to match the
// whole value; the group keeps an alternation inside the anchors, since ^a|b$ would accept
// anything starting with a.
TEST(RewriteStatementTest, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SELECT labels['job'] FROM metrics", "SELECT (labels->>'job') FROM metrics"},
      {"(labels['a\\'b'] = 'x\\'y')", "((labels->>'a\\'b') = 'x\\'y')"},
      {"labels['a\\\\'] IS NULL", "(labels->>'a\\\\') IS NULL"},
      {"labels['x'']y']", "(labels->>'x'']y')"},
      {"(labels['i'] !~ '(.*:9090)' OR labels['i'] IS NULL)",
       "((labels->>'i') !~ ('^(?:' || '(.*:9090)' || ')$') OR (labels->>'i') IS NULL)"},
      {"(labels['j'] ~ '(a\\'b\\\\)')", "((labels->>'j') ~ ('^(?:' || '(a\\'b\\\\)' || ')$'))"},
      {"x ~E'a''b' AND y!~ 'c'", "x ~ ('^(?:' || E'a''b' || ')$') AND y!~ ('^(?:' || 'c' || ')$')"},
      // Other operators and non-literal operands stay as they are.
      {"a ~~ 'x' OR a ~* 'y' OR a !~~ 'z' OR a ~ b OR a @~ 'w'",
       "a ~~ 'x' OR a ~* 'y' OR a !~~ 'z' OR a ~ b OR a @~ 'w'"},
      {"m.labels['job']", "(m.labels->>'job')"},
      {"\"M\".labels['job']", "(\"M\".labels->>'job')"},
      {"LABELS [ 'job' ]", "(LABELS->>'job')"},
      // Not a subscript of the column: unchanged.
      {"SELECT 'labels[''job'']', \"labels['x']\"", "SELECT 'labels[''job'']', \"labels['x']\""},
      {"SELECT 'it\\'s labels[' || labels_x['a']", "SELECT 'it\\'s labels[' || labels_x['a']"},
      {"-- labels['a']\nSELECT 1 /* labels['b'] */", "-- labels['a']\nSELECT 1 /* labels['b'] */"},
      {"SELECT $$labels['a']$$, $q$labels['b']$q$", "SELECT $$labels['a']$$, $q$labels['b']$q$"},
      {"mylabels['a'] labels[1] labels['open", "mylabels['a'] labels[1] labels['open"},
      {"", ""},
      {"-- ping", "-- ping"},
  };
  // Called with one argument, rewriteStatement treats a backslash in a plain literal as an escape.
  // Streaming the input names the failing row.
  for (const Case& c : cases) EXPECT_EQ(rewriteStatement(c.in), c.out) << c.in;
}

// With standard_conforming_strings on, a backslash in a plain literal is an
// ordinary character: 'a\' is a whole literal.
TEST(RewriteStatementTest, StandardLiterals) {
  // With false as second argument the literal 'a\' ends at the quote after the backslash. If the
  // backslash still escaped that quote, the literal would run on to the quote before x and both
  // rewrites would go wrong.
  EXPECT_EQ(rewriteStatement("labels['a\\'] = 'x' AND labels['b'] ~ 'y\\'", false),
            "(labels->>'a\\') = 'x' AND (labels->>'b') ~ ('^(?:' || 'y\\' || ')$')");
  // An E'' literal keeps its backslash escapes in this mode too. As a subscript it is left alone,
  // but as the operand of ~ it is still wrapped, prefix included.
  EXPECT_EQ(rewriteStatement("labels[E'a\\'b'] ~ E'\\''", false), "labels[E'a\\'b'] ~ ('^(?:' || E'\\'' || ')$')");
}

// Gives each test a new database with two known rows and its own proxy in front of the server, so
// that row counts and the proxy's counters start from a known state. Tests talk to the database
// through connect(), while the fixture fills it directly.
class PgProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = pg().createDatabase();
    ASSERT_FALSE(db_.empty());
    // The first row has the key a'b (the quote is doubled for SQL) and the second lacks it, which
    // gives the tests both a value and a NULL for the same lookup. The timestamps lie one second
    // apart, so ordering by them yields api before db.
    ASSERT_TRUE(pg().exec("SET search_path TO " + db_ +
                              R"(; INSERT INTO metrics VALUES
          ('{"__name__":"up","job":"api","a''b":"quoted"}', 'h1', '1970-01-01 00:00:01+00', 1, 1),
          ('{"__name__":"up","job":"db"}', 'h2', '1970-01-01 00:00:02+00', 2, 2))",
                          db_));
    auto p = PgProxy::start(pg().host(), pg().port());
    ASSERT_TRUE(p) << p.error().text();
    proxy_ = std::move(p.value());
  }

  static PgServer& pg() { return PgServer::shared(); }

  // Needs proxy_ to be running, as it asks it for the port. The search_path option lets the tests
  // name the metrics table without its schema, which is called the same as the database.
  std::string dsn(const std::string& sslmode = "disable") const {
    return "host=127.0.0.1 port=" + std::to_string(proxy_->port()) + " user=" + kScramUser +
           " password=" + kScramPassword + " dbname=" + db_ + " sslmode=" + sslmode +
           " connect_timeout=10 options='-c search_path=" + db_ + "'";
  }

  Conn connect(const std::string& sslmode = "disable") const { return Conn(PQconnectdb(dsn(sslmode).c_str())); }

  // Returns the first column of all rows joined by commas, with NULL spelled out: the lookup of
  // a'b gives "quoted,NULL". A failed query returns its error text instead, so a comparison with
  // the expected value fails and shows the reason.
  static std::string one(PGconn* c, const std::string& sql) {
    Res r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return "<error> " + std::string(PQresultErrorMessage(r.get()));
    std::string v;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      if (i) v += ",";
      v += PQgetisnull(r.get(), i, 0) ? "NULL" : PQgetvalue(r.get(), i, 0);
    }
    return v;
  }

  std::string db_;
  std::unique_ptr<PgProxy> proxy_;
};

// Covers both protocol paths: PQexec sends a simple query, while PQprepare and PQexecPrepared send
// the statement text and its execution separately.
TEST_F(PgProxyTest, RewritesSubscriptsInSimpleAndExtendedQueries) {
  Conn c = connect();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_EQ(one(c.get(), "SELECT labels['job'] FROM metrics ORDER BY timestamp"), "api,db");
  EXPECT_EQ(one(c.get(), "SELECT labels['a\\'b'] FROM metrics ORDER BY timestamp"), "quoted,NULL");
  EXPECT_EQ(one(c.get(), "SELECT count(*) FROM metrics WHERE labels['missing'] IS NULL"), "2");

  // A whole read statement, prepared under a name and run without parameters.
  const std::string sql =
      "SELECT labels, labels_hash, timestamp, value, \"valueRaw\" FROM metrics WHERE "
      "(labels['__name__'] = 'up') AND (labels['job'] ~ '(a.*)') AND (labels['env'] IS NULL) "
      "AND (labels['instance'] !~ '(.*:9090)' OR labels['instance'] IS NULL) "
      "AND (timestamp <= 2000) AND (timestamp >= 1000) ORDER BY timestamp";
  // Only the first row can match: its job, api, fits a.* and db does not. Neither row has an
  // instance label, and NULL !~ pattern is NULL, so it is the IS NULL branch that lets the row
  // through.
  Res prep(PQprepare(c.get(), "read_1", sql.c_str(), 0, nullptr));
  ASSERT_EQ(PQresultStatus(prep.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(prep.get());
  // The final 1 asks for results in binary format; the labels_hash column checked below still
  // reads as plain characters.
  Res r(PQexecPrepared(c.get(), "read_1", 0, nullptr, nullptr, nullptr, 1));
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
  ASSERT_EQ(PQntuples(r.get()), 1);
  EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 1)), "h1");

  // Texts are recorded as the client sent them.
  auto texts = proxy_->statementTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), sql);
  // Three simple queries plus one prepare make four statements. Running the prepared statement
  // carries no text, so it counts as an execute and not as a fifth statement.
  EXPECT_EQ(proxy_->statements(), 4u);
  EXPECT_EQ(proxy_->executes(), 1u);
  EXPECT_EQ(proxy_->connectionsAccepted(), 1u);
  EXPECT_GT(proxy_->bytesToServer(), 0u);
  EXPECT_GT(proxy_->bytesToClient(), 0u);
}

TEST_F(PgProxyTest, CountsPings) {
  Conn c = connect();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  // A statement holding nothing but a comment is an empty query to the server, hence the special
  // status. The next one merely ends in the same comment and must count as a statement but not as
  // a ping.
  Res r(PQexec(c.get(), "-- ping"));
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_EMPTY_QUERY);
  Res r2(PQexec(c.get(), "SELECT 1 -- ping"));
  EXPECT_EQ(PQresultStatus(r2.get()), PGRES_TUPLES_OK);
  EXPECT_EQ(proxy_->pings(), 1u);
  EXPECT_EQ(proxy_->statements(), 2u);
}

// The server sends its error and then closes the connection. The proxy has to deliver those last
// bytes before closing its client side, or libpq would report a lost connection instead of the
// reason.
TEST_F(PgProxyTest, ServerErrorsPassThroughBeforeItCloses) {
  std::string bad = dsn();
  bad.replace(bad.find(kScramPassword), std::string(kScramPassword).size(), "wrong");
  Conn c(PQconnectdb(bad.c_str()));
  ASSERT_NE(PQstatus(c.get()), CONNECTION_OK);
  EXPECT_NE(std::string(PQerrorMessage(c.get())).find("password authentication failed"), std::string::npos)
      << PQerrorMessage(c.get());
}

TEST_F(PgProxyTest, StallHoldsAnswersUntilCleared) {
  Conn c = connect();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  proxy_->stallAfter(0);
  // PQsendQuery returns without waiting for the answer, which leaves the test free to watch the
  // socket itself.
  ASSERT_EQ(PQsendQuery(c.get(), "SELECT labels['job'] FROM metrics ORDER BY timestamp"), 1);
  // The query reaches the server, its answer does not reach the client.
  pollfd pfd{PQsocket(c.get()), POLLIN, 0};
  // A result of 0 means that the 300 ms passed without a byte to read.
  EXPECT_EQ(poll(&pfd, 1, 300), 0);
  proxy_->clearStall();
  ASSERT_EQ(poll(&pfd, 1, 30000), 1);
  Res r(PQgetResult(c.get()));
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
  EXPECT_EQ(PQntuples(r.get()), 2);
  while (PGresult* rest = PQgetResult(c.get())) PQclear(rest);

  // A stall after some bytes lets exactly that many through first.
  proxy_->stallAfter(3);
  ASSERT_EQ(PQsendQuery(c.get(), "SELECT 1"), 1);
  ASSERT_EQ(poll(&pfd, 1, 30000), 1);
  char peek[64];
  // MSG_PEEK leaves the bytes in the socket, because libpq must still read them as the start of
  // its next message. The buffer is larger than 3, so any excess byte would show. Reading the
  // socket directly works since connect() defaults to a connection without TLS.
  EXPECT_EQ(recv(PQsocket(c.get()), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 3);
  proxy_->clearStall();
  Res r3(PQgetResult(c.get()));
  EXPECT_EQ(PQresultStatus(r3.get()), PGRES_TUPLES_OK);
  while (PGresult* rest = PQgetResult(c.get())) PQclear(rest);

  // Both ways: the query itself is held back.
  const auto executes = proxy_->statements();
  proxy_->stallAfter(0, StallMode::Both);
  ASSERT_EQ(PQsendQuery(c.get(), "SELECT 2"), 1);
  EXPECT_EQ(poll(&pfd, 1, 300), 0);
  proxy_->clearStall();
  ASSERT_EQ(poll(&pfd, 1, 30000), 1);
  Res r4(PQgetResult(c.get()));
  EXPECT_EQ(PQresultStatus(r4.get()), PGRES_TUPLES_OK);
  // Exactly one more than before the stall: the held query was neither lost nor sent twice.
  EXPECT_EQ(proxy_->statements(), executes + 1);
}

TEST_F(PgProxyTest, TlsAnswers) {
  // Passed through: the server speaks TLS.
  {
    Conn c = connect("require");
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    EXPECT_EQ(PQsslInUse(c.get()), 1);
  }
  // On a refusal "require" has to give up, whereas "prefer" carries on unencrypted, and the
  // rewriting must work there as well.
  proxy_->setSslAnswer(SslAnswer::Refuse);
  {
    Conn c = connect("require");
    EXPECT_NE(PQstatus(c.get()), CONNECTION_OK);
    EXPECT_NE(std::string(PQerrorMessage(c.get())).find("does not support SSL"), std::string::npos)
        << PQerrorMessage(c.get());
  }
  {
    Conn c = connect("prefer");
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    EXPECT_EQ(PQsslInUse(c.get()), 0);
    EXPECT_EQ(one(c.get(), "SELECT labels['job'] FROM metrics ORDER BY timestamp"), "api,db");
  }
  // An answer that is neither acceptance nor refusal breaks the negotiation, so here even "prefer"
  // fails instead of falling back.
  proxy_->setSslAnswer(SslAnswer::Garbage);
  {
    Conn c = connect("prefer");
    EXPECT_NE(PQstatus(c.get()), CONNECTION_OK);
    EXPECT_NE(std::string(PQerrorMessage(c.get())).find("invalid response to SSL negotiation"), std::string::npos)
        << PQerrorMessage(c.get());
  }
}

TEST_F(PgProxyTest, RefuseAndDropConnections) {
  Conn first = connect();
  ASSERT_EQ(PQstatus(first.get()), CONNECTION_OK) << PQerrorMessage(first.get());
  EXPECT_EQ(proxy_->openConnections(), 1u);

  proxy_->setRefuseConnections(true);
  Conn refused = connect();
  EXPECT_NE(PQstatus(refused.get()), CONNECTION_OK);
  // A refused client still counts as accepted, which makes two with the first connection.
  EXPECT_EQ(proxy_->connectionsAccepted(), 2u);
  proxy_->setRefuseConnections(false);

  proxy_->dropConnections();
  // Checked without waiting, so dropConnections() must have brought the count to zero by the time
  // it returns.
  EXPECT_EQ(proxy_->openConnections(), 0u);
  Res r(PQexec(first.get(), "SELECT 1"));
  EXPECT_NE(PQresultStatus(r.get()), PGRES_TUPLES_OK);

  Conn again = connect();
  ASSERT_EQ(PQstatus(again.get()), CONNECTION_OK) << PQerrorMessage(again.get());
  EXPECT_EQ(one(again.get(), "SELECT count(*) FROM metrics"), "2");
}

// Runs `rows` pipelined executions of an insert plus one Sync, and returns
// the result statuses (SQLSTATE for errors) in order.
std::vector<std::string> insertBatch(PGconn* c, int rows, int first) {
  // The caller must have prepared "ins" with one parameter on this same connection. Row i passes
  // first + i as its value.
  std::vector<std::string> out;
  if (PQenterPipelineMode(c) != 1) return {"no pipeline"};
  for (int i = 0; i < rows; ++i) {
    std::string v = std::to_string(first + i);
    const char* params[] = {v.c_str()};
    PQsendQueryPrepared(c, "ins", 1, params, nullptr, nullptr, 0);
  }
  // The Sync closes the implicit transaction around the whole batch, so the rows are committed or
  // rolled back together. Its own result is also what ends the loop below.
  PQpipelineSync(c);
  for (;;) {
    Res r(PQgetResult(c));
    // In pipeline mode a null result only separates queries. Two good rows arrive as ok, null, ok,
    // null, sync.
    if (!r) continue;  // end of one query's results
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_COMMAND_OK) {
      out.push_back("ok");
    } else if (st == PGRES_PIPELINE_ABORTED) {
      // After an error the server ignores everything up to the Sync, and libpq reports each
      // ignored query as aborted.
      out.push_back("skipped");
    } else {
      const char* code = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      out.push_back(std::string(code ? code : "?") + " " + PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY));
    }
  }
  // Leaving pipeline mode requires that all results have been read, and PQexec, which the tests
  // use next, is not allowed within it.
  PQexitPipelineMode(c);
  return out;
}

TEST_F(PgProxyTest, FailsTheNthExecuteAsTheServerWould) {
  Conn c = connect();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  Res prep(PQprepare(c.get(), "ins", "INSERT INTO metrics VALUES ('{}', 'b', now(), $1::float8, 0)", 0, nullptr));
  ASSERT_EQ(PQresultStatus(prep.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(prep.get());

  proxy_->failExecute({.nth = 2, .sqlstate = "53300", .message = "too many connections"});
  using V = std::vector<std::string>;
  // The second of four executions fails, and the two after it are skipped up to the Sync.
  EXPECT_EQ(insertBatch(c.get(), 4, 10), (V{"ok", "53300 too many connections", "skipped", "skipped"}));
  EXPECT_EQ(proxy_->faultsInjected(), 1u);
  // As after a real error, the batch's implicit transaction was rolled back
  // (the server ran nothing of the failed execution); the connection goes on.
  EXPECT_EQ(one(c.get(), "SELECT count(*) FROM metrics WHERE labels_hash = 'b'"), "0");
  // The fault has already fired on this connection, so later executions pass.
  EXPECT_EQ(insertBatch(c.get(), 2, 20), (V{"ok", "ok"}));

  // Counted per connection: a second connection fails its own 2nd Execute.
  Conn d = connect();
  ASSERT_EQ(PQstatus(d.get()), CONNECTION_OK) << PQerrorMessage(d.get());
  // Prepared statements belong to one session, so this connection needs its own "ins".
  Res prep2(PQprepare(d.get(), "ins", "INSERT INTO metrics VALUES ('{}', 'b', now(), $1::float8, 0)", 0, nullptr));
  EXPECT_EQ(insertBatch(d.get(), 3, 30), (V{"ok", "53300 too many connections", "skipped"}));

  // Counted over all connections, and only once.
  proxy_->failExecute({.nth = 3, .sqlstate = "40001", .message = "x", .perConnection = false});
  // These are executions 1 and 2 of the shared count. The next batch's first one, on the other
  // connection, is the third and fails; the batch after that shows that the fault does not fire
  // again.
  EXPECT_EQ(insertBatch(c.get(), 2, 40), (V{"ok", "ok"}));
  EXPECT_EQ(insertBatch(d.get(), 2, 50), (V{"40001 x", "skipped"}));
  EXPECT_EQ(insertBatch(c.get(), 2, 60), (V{"ok", "ok"}));
  proxy_->clearExecuteFault();

  // A genuine server error is passed on unchanged.
  proxy_->failExecute({.nth = 1, .sqlstate = "40001"});
  // PQexec uses the simple protocol and sends no Execute, so the armed fault stays out of the way
  // and the server's own division by zero (22012) arrives.
  Res bad(PQexec(c.get(), "SELECT 1/0"));
  EXPECT_STREQ(PQresultErrorField(bad.get(), PG_DIAG_SQLSTATE), "22012");
  // Only the batches starting at 20, 40 and 60 were committed, two rows each; those starting at
  // 10, 30 and 50 were rolled back whole.
  EXPECT_EQ(one(c.get(), "SELECT count(*) FROM metrics WHERE labels_hash = 'b'"), "6");
}

}  // namespace
}  // namespace lpa::testing
