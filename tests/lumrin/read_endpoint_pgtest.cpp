// Reads through a real endpoint (its read pool, the per-connection set-up)
// from the test database, with the fault proxy in between: rows crafted with
// SQL, every column read back exactly, and the three ways a read fails.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "integration/pg/own_database.h"
#include "integration/pg/proxy.h"
#include "integration/write_pg_support.h"
#include "lumrin/endpoint.h"
#include "lumrin/read.h"
#include "support/endpoint_settings.h"

namespace lpa::testing::write {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The reader checks the columns by position, type and number, so this order matters. valueRaw
// needs its quotes because PostgreSQL folds unquoted names to lower case. The text ends after FROM
// so that each test appends its table and clauses.
constexpr const char* kSelect = "SELECT labels, labels_hash, timestamp, value, \"valueRaw\" FROM ";

// Copies names and values into strings of its own, in the order the row yields them, so comparing
// with a Pairs list checks the order of the labels as well as their text.
Pairs pairsOf(const LumrinRow& r) {
  Pairs out;
  for (const auto& [n, v] : r.labels().pairs()) out.emplace_back(std::string(n), std::string(v));
  return out;
}

// Reads travel through the proxy, which counts, stalls or breaks the traffic, while exec() goes to
// the server directly. Creating rows therefore leaves the proxy's counters and the read pool's
// statistics untouched.
struct ReadEndpoint : OwnDatabaseBehindProxy<> {
  void SetUp() override {
    OwnDatabaseBehindProxy::SetUp();
    // A failed ASSERT in the base only returns from the base's SetUp. Without this check the
    // set-up would go on and use a proxy that may not have been started.
    if (HasFatalFailure()) return;
    auto made = lumrin::newLumrinEndpoint(settings(proxy->port()), lumrin::makeServices());
    ASSERT_TRUE(made.isOk()) << made.error().message;
    endpoint = *made;
    op = lumrin::endpoint(endpoint);
  }
  lumrin::EndpointSettings settings(int port) const {
    auto es = endpointSettings("127.0.0.1", port, kScramUser, kScramPassword, db);
    // With a single connection in the pool, connectsMade tells whether a connection was reused (it
    // stays at 1) or had to be replaced (it becomes 2).
    es.readPoolSize = 1;
    return es;
  }
  // The tables live in a schema named like the database. The search path is set in the same call
  // as the statement, so unqualified names such as metrics resolve there.
  Status exec(const std::string& sql) const { return pg.exec("SET search_path TO " + db + "; " + sql, db); }
  Result<ReadOutcome> read(const std::string& stmt) const {
    return op->read(Context::background(), LumrinReadRequest{stmt});
  }
  // On success it returns a text with the row count, so that a comparison with an expected error
  // fails with a readable message instead of touching an error that is not there.
  std::string readError(const std::string& stmt) const {
    auto r = read(stmt);
    if (r) return "(no error: " + std::to_string(r->response.rows.size()) + " rows)";
    return r.error().message;
  }

  // The same endpoint in two roles: op is the Database interface that the reads go through,
  // endpoint gives the tests access to the statistics of its read pool.
  std::shared_ptr<lumrin::LumrinEndpoint> endpoint;
  std::shared_ptr<const Database> op;
};

TEST_F(ReadEndpoint, CraftedRowsComeBackExactly) {
  // A NaN with a payload in its low bits. A detour through a double could change them, so this
  // value comes back equal only if valueRaw is carried as a 64-bit integer all the way.
  const int64_t nanBits = std::bit_cast<int64_t>(uint64_t{0x7ff4000000c0ffee});
  // The value column counts from 1 to 7 and fixes the order in which the rows are read back. The
  // labels column keeps JSON text as written, including the duplicate key "b", so the reader has
  // to settle duplicates itself. The $j$ quoting passes the backslashes on to the JSON parser
  // unchanged.
  ASSERT_TRUE(exec(R"(INSERT INTO metrics VALUES
      (NULL, 'h-null', '1970-01-01 00:00:00.0015+00', 1, 4607182418800017408),
      ('null', 'h-jnull', NULL, 2, 2),
      ('{"b":"x","a":null,"b":"y"}', 'h-dup', 'infinity', 3, 3),
      ('{"__name__":"up","job":"a"}', 'h-up', '-infinity', 4, 4),
      ('{"__name__":"up","job":"a"}', 'h-up', '294276-12-31 23:59:59.999999+00', 5, 5),
      ('{"__name__":"up","job":"a"}', 'h-other', '4714-11-24 00:00:00+00 BC', 6, 6),
      ($j${"q\"\\":"\u00e9\n"}$j$, 'h-esc', '1969-12-31 23:59:59.9985+00', 7, )" +
                   std::to_string(nanBits) + ")")
                  .isOk());
  auto r = read(std::string(kSelect) + "metrics ORDER BY value");
  ASSERT_TRUE(r.isOk()) << r.error().message;
  ASSERT_FALSE(r->refusal);
  const auto& rows = r->response.rows;
  ASSERT_EQ(rows.size(), 7u);

  struct Want {
    Pairs labels;
    std::string hash;
    TimePoint ts;
  };
  const TimePoint zero = TimePoint::zeroTime();
  // Absent labels and JSON null both give an empty set. For a duplicate key the last value wins, a
  // null label reads as "", and names come out sorted. A NULL or infinite timestamp becomes the
  // zero time. Seconds are rounded down and nanoseconds stay non-negative: 1.5 ms before 1970 is
  // {-1, 998500000}, 1.5 ms after it is {0, 1500000}.
  const Want want[] = {
      {{}, "h-null", {0, 1500000}},
      {{}, "h-jnull", zero},
      {{{"a", ""}, {"b", "y"}}, "h-dup", zero},
      {{{"__name__", "up"}, {"job", "a"}}, "h-up", zero},
      {{{"__name__", "up"}, {"job", "a"}}, "h-up", {9224318015999, 999999000}},
      {{{"__name__", "up"}, {"job", "a"}}, "h-other", {-210866803200, 0}},
      {{{"q\"\\", "\xc3\xa9\n"}}, "h-esc", {-1, 998500000}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pairsOf(rows[i]), want[i].labels);
    EXPECT_EQ(rows[i].labelsHash(), want[i].hash);
    EXPECT_EQ(rows[i].timestamp, want[i].ts);
    EXPECT_EQ(rows[i].value, static_cast<double>(i + 1));
  }
  EXPECT_EQ(rows[0].valueRaw, 4607182418800017408);
  EXPECT_EQ(rows[6].valueRaw, nanBits);
  // Rows of one series share one label set; equal labels under another
  // fingerprint do not.
  EXPECT_EQ(rows[3].series, rows[4].series);
  EXPECT_NE(rows[4].series, rows[5].series);

  // A result without rows is a success with an empty list, not an error.
  auto none = read(std::string(kSelect) + "metrics WHERE false");
  ASSERT_TRUE(none.isOk()) << none.error().message;
  EXPECT_TRUE(none->response.rows.empty());
}

// The json type keeps a lone surrogate escape as written; that row reads
// with U+FFFD in its place instead of failing the whole read.
TEST_F(ReadEndpoint, LoneSurrogateEscapeReadsAsReplacementCharacter) {
  ASSERT_TRUE(exec(R"(INSERT INTO metrics VALUES
      ($j${"__name__":"s","v":"a\ud800b"}$j$, 'h-lone', '1970-01-01 00:00:01+00', 1, 1),
      ('{"__name__":"s","v":"ok"}', 'h-ok', '1970-01-01 00:00:01+00', 2, 2))")
                  .isOk());
  auto r = read(std::string(kSelect) + "metrics ORDER BY value");
  ASSERT_TRUE(r.isOk()) << r.error().message;
  ASSERT_EQ(r->response.rows.size(), 2u);
  // The literal is split before "b" because a hex escape takes in every hex digit that follows:
  // "\xbdb" would be read as one escape.
  EXPECT_EQ(pairsOf(r->response.rows[0]), (Pairs{{"__name__", "s"},
                                                 {"v",
                                                  "a\xef\xbf\xbd"
                                                  "b"}}));
  EXPECT_EQ(pairsOf(r->response.rows[1]), (Pairs{{"__name__", "s"}, {"v", "ok"}}));
}

TEST_F(ReadEndpoint, JsonbTextAndCharColumnsAreReadByTheirType) {
  // The table is created over the connection of exec(), while the endpoint logs in as another
  // user, hence the GRANT.
  ASSERT_TRUE(exec(R"(CREATE TABLE metrics_b (labels jsonb, labels_hash varchar(16), "timestamp" timestamptz,
                                             value double precision, "valueRaw" bigint);
      INSERT INTO metrics_b VALUES ('{"job":"b","__name__":"up","a":null}', 'h1', '2000-01-01 00:00:00+00', 1, 1),
                                   ('null', 'h2', NULL, 2, 2), (NULL, 'h3', NULL, 3, 3);
      GRANT ALL ON metrics_b TO lpa_users)")
                  .isOk());
  // Sorted by name, with null read as "". jsonb keeps keys in an order of its own, shorter ones
  // first (a, job, __name__), so this order has to come from the reader.
  const Pairs up = {{"__name__", "up"}, {"a", ""}, {"job", "b"}};
  // Three type combinations over the same rows: jsonb with varchar, text with char, json with
  // name. All of them must give the same labels.
  for (const std::string& stmt : std::vector<std::string>{
           std::string(kSelect) + "metrics_b ORDER BY value",
           "SELECT labels::text, labels_hash::char(4), timestamp, value, \"valueRaw\" FROM metrics_b ORDER BY value",
           "SELECT labels::json, labels_hash::name, timestamp, value, \"valueRaw\" FROM metrics_b ORDER BY value"}) {
    SCOPED_TRACE(stmt);
    auto r = read(stmt);
    ASSERT_TRUE(r.isOk()) << r.error().message;
    const auto& rows = r->response.rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(pairsOf(rows[0]), up);
    EXPECT_EQ(rows[0].timestamp, (TimePoint{946684800, 0}));
    // Row 1 holds the JSON value null and row 2 an SQL NULL; both read as no labels.
    EXPECT_TRUE(rows[1].labels().empty());
    EXPECT_TRUE(rows[2].labels().empty());
    // char(4) pads with blanks; the other types keep the text as stored.
    EXPECT_EQ(rows[0].labelsHash().substr(0, 2), "h1");
  }
}

TEST_F(ReadEndpoint, RowsThatCannotBeReadFailTheWholeRead) {
  ASSERT_TRUE(exec(R"(INSERT INTO metrics VALUES
      ('{"a":"x"}', 'good', '2000-01-01 00:00:00+00', 1, 1),
      ('{"a":1}', 'num', '2000-01-01 00:00:01+00', 1, 1),
      ('[{"a":"x"}]', 'arr', '2000-01-01 00:00:02+00', 1, 1),
      ('{"a":{"b":"c"}}', 'obj', '2000-01-01 00:00:03+00', 1, 1),
      ('{"a":"x"}', NULL, '2000-01-01 00:00:04+00', 1, 1),
      ('{"a":"x"}', 'nv', '2000-01-01 00:00:05+00', NULL, 1),
      ('{"a":"x"}', 'nr', '2000-01-01 00:00:06+00', 1, NULL))")
                  .isOk());
  // The good row has the earliest timestamp, so in each statement built on this prefix a readable
  // row comes before the bad one. The read must still fail as a whole.
  const std::string all = std::string(kSelect) + "metrics WHERE labels_hash = 'good' OR ";
  struct Case {
    std::string stmt;
    std::string err;
  };
  // The first six cases fail on a value in a row, the last three on the shape of the result. Those
  // three also select the bad rows, yet the column error is the one reported.
  const Case cases[] = {
      {all + "labels_hash = 'num' ORDER BY timestamp", "label \"a\" holds a number, not a string"},
      {all + "labels_hash = 'arr' ORDER BY timestamp", "labels are an array, not a JSON object"},
      {all + "labels_hash = 'obj' ORDER BY timestamp", "label \"a\" holds an object, not a string"},
      {all + "labels_hash IS NULL ORDER BY timestamp", "labels_hash is NULL"},
      {all + "labels_hash = 'nv' ORDER BY timestamp", "value is NULL"},
      {all + "labels_hash = 'nr' ORDER BY timestamp", "valueRaw is NULL"},
      {"SELECT labels, labels_hash, timestamp::timestamp, value, \"valueRaw\" FROM metrics",
       "column 3 (timestamp) has type OID 1114, not timestamptz"},
      {"SELECT labels, labels_hash, timestamp, value::real, \"valueRaw\" FROM metrics",
       "column 4 (value) has type OID 700, not float8"},
      {"SELECT labels, labels_hash, timestamp, value FROM metrics",
       "the result has 4 columns, not the 5 of labels, labels_hash, timestamp, value, valueRaw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readError(c.stmt), "error scanning read request rows: " + c.err) << c.stmt;
  }
  // The endpoint goes on serving reads.
  auto r = read(std::string(kSelect) + "metrics WHERE labels_hash = 'good'");
  ASSERT_TRUE(r.isOk()) << r.error().message;
  EXPECT_EQ(r->response.rows.size(), 1u);
}

// The prefix of the message tells the stage: "executing" when the server rejects the statement,
// "iterating" when it fails while running, even before the first row, and "scanning" when a row
// that arrived cannot be converted.
TEST_F(ReadEndpoint, RejectedStatementAndFailedExecutionHaveTheirOwnTexts) {
  ASSERT_TRUE(exec("INSERT INTO metrics SELECT '{\"a\":\"x\"}', 'h', timestamptz '2000-01-01 00:00:00+00' + "
                   "i * interval '1 second', i, i FROM generate_series(1, 3000) i")
                  .isOk());
  EXPECT_EQ(readError("SELEC labels FROM metrics"),
            "error executing read request query: ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
  EXPECT_EQ(readError(std::string(kSelect) + "no_such_table"),
            "error executing read request query: ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");

  // The last row of the scan divides by zero: thousands of rows have
  // arrived before the error, and none of them is returned.
  const auto before = proxy->bytesToClient();
  // For values 1 to 2999 the quotient is negative, at 2999 for example 1 / -1, so these rows pass
  // the filter. Only at 3000 is the divisor zero.
  EXPECT_EQ(readError(std::string(kSelect) + "metrics WHERE 1 / (value - 3000) < 1"),
            "error iterating through read request rows: ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_GT(proxy->bytesToClient() - before, 100000u);

  // An execution that the server fails, before any row.
  proxy->failExecute(ExecuteFault{1, "57014", "canceling statement due to statement timeout"});
  EXPECT_EQ(readError(std::string(kSelect) + "metrics"),
            "error iterating through read request rows: ERROR: canceling statement due to statement timeout "
            "(SQLSTATE 57014)");
  proxy->clearExecuteFault();

  // After each database error the connection went back to the pool.
  auto r = read(std::string(kSelect) + "metrics WHERE value <= 2 ORDER BY value");
  ASSERT_TRUE(r.isOk()) << r.error().message;
  EXPECT_EQ(r->response.rows.size(), 2u);
  // The count covers the whole test: four failed reads and one good one have shared the first
  // connection.
  EXPECT_EQ(endpoint->readPool->stats().connectsMade, 1);
}

TEST_F(ReadEndpoint, ConnectionLostInTheMiddleOfTheRows) {
  ASSERT_TRUE(
      exec("INSERT INTO metrics SELECT '{\"a\":\"x\"}', 'h', now(), i, i FROM generate_series(1, 20000) i").isOk());
  // Makes the pool's connection beforehand, so that the stall hits the stream of rows and not the
  // connection set-up.
  auto warm = read(std::string(kSelect) + "metrics WHERE value = 1");
  ASSERT_TRUE(warm.isOk()) << warm.error().message;
  proxy->stallAfter(200000);
  std::optional<Result<ReadOutcome>> got;
  // The read blocks while the proxy holds back the rows, so it runs on its own thread. The result
  // is looked at only after the join.
  std::thread t([&] { got.emplace(read(std::string(kSelect) + "metrics")); });
  while (proxy->bytesToClient() < 150000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Waiting for 150000 bytes, below the stall at 200000, lets the loop above end. The pause then
  // gives the reader time to take in what was passed on before the connection is cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  proxy->dropConnections();
  t.join();
  proxy->clearStall();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->isOk());
  // Only the start of the message is compared, since the rest depends on how the loss is noticed.
  EXPECT_EQ(got->error().message.rfind("error iterating through read request rows: ", 0), 0u) << got->error().message;
  // The broken connection is not kept: the next read makes a new one.
  auto r = read(std::string(kSelect) + "metrics WHERE value = 1");
  ASSERT_TRUE(r.isOk()) << r.error().message;
  EXPECT_EQ(endpoint->readPool->stats().connectsMade, 2);
}

// The admission check of a read: asked before the statement, every 4096
// rows and at the end, with what has arrived so far. A refusal in the
// middle ends the read with that refusal and closes the connection instead of
// taking in the rest; one at the end leaves the connection in the pool; one
// before the start runs no statement.
TEST_F(ReadEndpoint, AdmissionCheckSeesTheRowsAndCanEndTheRead) {
  // Three series, with the labels "0", "1" and "2", spread over 10000 rows.
  ASSERT_TRUE(exec("INSERT INTO metrics SELECT json_build_object('s', (i % 3)::text), (i % 3)::text, now(), i, i "
                   "FROM generate_series(1, 10000) i")
                  .isOk());
  struct Case {
    int64_t refuseAbove;  // refused once more rows than this arrived; -1: at once
    std::vector<uint64_t> seen;
    // A running total of the pool, unlike executes, which is compared as the difference within one
    // case.
    int64_t connectsMade;  // by the end of the case
    uint64_t executes;     // statements run in the case
  };
  // With a limit of 5000 the check at 4096 passes and the one at 8192 refuses, so 10000 is never
  // asked. With 9999 only the final check refuses. With -1 even zero rows are too many, and no
  // statement runs.
  const Case cases[] = {
      {INT64_MAX, {0, 4096, 8192, 10000}, 1, 1},
      {9999, {0, 4096, 8192, 10000}, 1, 1},  // refused by the last check only: the connection stays
      {5000, {0, 4096, 8192}, 1, 1},         // refused in the middle: drained, then idle again
      {-1, {0}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuseAbove);
    std::vector<ReadVolume> seen;
    const LumrinReadRequest req(std::string(kSelect) + "metrics",
                                [&](const ReadVolume& v) -> std::optional<ReadRefusal> {
                                  seen.push_back(v);
                                  // The count is cast to signed because in an unsigned comparison
                                  // -1 would become the largest value and nothing would be
                                  // refused.
                                  if (static_cast<int64_t>(v.rows) <= c.refuseAbove) return std::nullopt;
                                  return ReadRefusal{400, "refused at " + std::to_string(v.rows)};
                                });
    const auto executes = proxy->executes();
    auto r = op->read(Context::background(), req);
    std::vector<uint64_t> rows;
    for (const auto& v : seen) rows.push_back(v.rows);
    EXPECT_EQ(rows, c.seen);
    ASSERT_TRUE(r.isOk()) << r.error().message;
    if (c.refuseAbove == INT64_MAX) {
      EXPECT_FALSE(r->refusal);
      EXPECT_EQ(r->response.rows.size(), 10000u);
      EXPECT_EQ(seen.back().series, 3u);
      // The label text counts once per series, not once per row: 3 times the 11 bytes of {"s" :
      // "0"}, with the blanks that json_build_object writes.
      EXPECT_EQ(seen.back().labelBytes, 3 * std::string(R"({"s" : "0"})").size());
    } else {
      // A refusal is not an error: the result is ok, carries the text of the last check asked, and
      // holds no rows, even if thousands had arrived.
      ASSERT_TRUE(r->refusal);
      EXPECT_EQ(r->refusal->text, "refused at " + std::to_string(rows.back()));
      EXPECT_TRUE(r->response.rows.empty());
    }
    EXPECT_EQ(endpoint->readPool->stats().connectsMade, c.connectsMade);
    EXPECT_EQ(proxy->executes() - executes, c.executes);
  }
  // The connection refused in the middle comes back once the rest of its
  // result has been read and dropped, and serves the next read (the pool
  // holds one connection at most, that one counted meanwhile).
  auto after = read(std::string(kSelect) + "metrics WHERE value = 1");
  ASSERT_TRUE(after.isOk()) << after.error().message;
  EXPECT_EQ(endpoint->readPool->stats().connectsMade, 1);
  // Nothing destroyed means that the connection was drained and reused, not replaced.
  EXPECT_EQ(endpoint->readPool->stats().destroyed, 0);
}

TEST_F(ReadEndpoint, ReadsUseTheUnnamedStatementAndLeaveTheWriteStatement) {
  // A connection outside the pool, because prepared statements belong to a session and the test
  // must look at the very session that ran the reads.
  auto conn = openConnection(pg.dsn(kScramUser, kScramPassword, db), db);
  ASSERT_TRUE(conn.isOk()) << conn.error().message;
  ASSERT_TRUE(exec("INSERT INTO metrics VALUES ('{\"a\":\"x\"}', 'h', now(), 1, 1)").isOk());
  // The statement text differs each time (value < 2, < 3, < 4), so every round needs a new parse
  // on the same connection. Each finds the one row.
  for (int i = 0; i < 3; ++i) {
    auto r = lumrin::runSelect(**conn, Context::background().withTimeout(std::chrono::seconds(5)),
                               std::string(kSelect) + "metrics WHERE value < " + std::to_string(i + 2));
    ASSERT_TRUE(r.isOk()) << r.error().message;
    EXPECT_EQ(r->response.rows.size(), 1u);
  }
  // This view lists named statements only, so a read that had prepared one under a name would show
  // up beside write_statement.
  lumrin::PGresultPtr res(PQexec((*conn)->pg(), "SELECT name FROM pg_prepared_statements ORDER BY name"));
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK);
  ASSERT_EQ(PQntuples(res.get()), 1);
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "write_statement");
  // The read must leave the connection in blocking mode and outside pipeline mode, as ordinary
  // calls such as PQexec expect to find it.
  EXPECT_EQ(PQisnonblocking((*conn)->pg()), 0);
  EXPECT_EQ(PQpipelineStatus((*conn)->pg()), PQ_PIPELINE_OFF);
}

TEST_F(ReadEndpoint, EveryEndpointDownGivesTheDispatcherText) {
  auto downA = PgProxy::start(pg.host(), pg.port());
  auto downB = PgProxy::start(pg.host(), pg.port());
  ASSERT_TRUE(downA.isOk() && downB.isOk());
  (*downA)->setRefuseConnections(true);
  (*downB)->setRefuseConnections(true);
  // Making an endpoint succeeds although its server refuses connections; the failure appears only
  // with the read.
  std::vector<std::shared_ptr<const Database>> ops;
  for (int port : {(*downA)->port(), (*downB)->port()}) {
    auto made = lumrin::newLumrinEndpoint(settings(port), lumrin::makeServices());
    ASSERT_TRUE(made.isOk()) << made.error().message;
    ops.push_back(lumrin::endpoint(*made));
  }
  dispatch::Dispatcher d(ops, 2);
  auto r = d.read(Context::background(), LumrinReadRequest{std::string(kSelect) + "metrics"});
  ASSERT_FALSE(r.isOk());
  const std::string& m = r.error().message;
  EXPECT_EQ(m.rfind("error executing read request query: ", 0), 0u) << m;
  // When the attempts on both endpoints fail, the message starts with one error and carries an
  // earlier one in parentheses, so neither cause is lost.
  EXPECT_NE(m.find(" (previously: error executing read request query: "), std::string::npos) << m;
}

}  // namespace
}  // namespace lpa::testing::write
