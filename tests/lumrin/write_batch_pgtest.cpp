// The batched insert against the real test database: what is stored, what
// a rejected row, a silent server and a lost session do to the batch and
// the connection.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "integration/pg/own_database.h"
#include "integration/write_pg_support.h"
#include "lumrin/batch_insert.h"
#include "support/write_rows.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

struct WriteBatch : OwnDatabase<> {
  void SetUp() override {
    OwnDatabase::SetUp();
    if (HasFatalFailure()) return;
    dsn = pg.dsn(kScramUser, kScramPassword, db);
    auto c = openConnection(dsn, db);
    ASSERT_TRUE(c.isOk()) << c.error().message;
    conn = std::move(*c);
  }
  Status send(const LumrinWriteRequest& req, Clock::duration timeout = 10s) {
    return lumrin::sendBatch(*conn, Context::background().withTimeout(timeout), req);
  }
  Rows stored(const std::string& what) {
    auto r = pg.query("SELECT " + what + " FROM " + db + ".metrics ORDER BY \"timestamp\", labels_hash", db);
    EXPECT_TRUE(r.isOk()) << r.error().message;
    return r ? *r : Rows{};
  }

  std::string dsn;
  std::unique_ptr<lumrin::Connection> conn;
};

TEST_F(WriteBatch, StoresOneRowPerSampleExactly) {
  auto up = series({{"__name__", "up"}, {"job", "node"}}, "7bfed62635f64858");
  auto odd =
      series({{"__name__", "odd"}, {"v", "q\"uote\\ <tag> & \n\t\x01 caf\xc3\xa9 bad\xff end"}}, "00000000000000aa");
  auto none = series({}, "cbf29ce484222325");
  const double nanPayload = std::bit_cast<double>(uint64_t{0x7ff0000000000002});
  const int64_t yearOne = -62135596800000;
  const LumrinWriteRequest req =
      testing::writeRequestOf({row(up, 1000, 1.5), row(up, 2001, -0.0), row(odd, -1, nanPayload),
                               row(none, yearOne, std::numeric_limits<double>::quiet_NaN()),
                               row(odd, 1700000000123, -std::numeric_limits<double>::infinity())});
  {
    auto st = send(req);
    ASSERT_TRUE(st.isOk()) << st.error().message;
  }
  EXPECT_FALSE(conn->broken());

  Rows got = stored(
      "labels::text, labels_hash, (extract(epoch FROM \"timestamp\") * 1000)::bigint, "
      "encode(float8send(value), 'hex'), \"valueRaw\"::text");
  ASSERT_EQ(got.size(), 5u);
  const std::string oddJson = R"({"__name__":"odd","v":"q\"uote\\ \u003ctag\u003e \u0026 \n\t\u0001 caf)"
                              "\xc3\xa9"
                              R"( bad\ufffd end"})";
  const Rows want = {
      {"{}", "cbf29ce484222325", std::to_string(yearOne), "7ff8000000000000", "9221120237041090560"},
      {oddJson, "00000000000000aa", "-1", "7ff0000000000002", "9218868437227405314"},
      {R"({"__name__":"up","job":"node"})", "7bfed62635f64858", "1000", "3ff8000000000000", "4609434218613702656"},
      {R"({"__name__":"up","job":"node"})", "7bfed62635f64858", "2001", "8000000000000000", "-9223372036854775808"},
      {oddJson, "00000000000000aa", "1700000000123", "fff0000000000000", "-4503599627370496"},
  };
  EXPECT_EQ(got, want);
  // The stored JSON reads back as the label values (U+FFFD for the bad byte).
  Rows v = stored("labels->>'v'");
  EXPECT_EQ(v[1][0], std::optional<std::string>("q\"uote\\ <tag> & \n\t\x01 caf\xc3\xa9 bad\xef\xbf\xbd end"));
}

TEST_F(WriteBatch, TimestampsBeforeYearOneAndAfter9999) {
  auto s = series({{"a", "b"}});
  const int64_t bc = -62198755200000 + 5;   // year -1, that is 2 BC
  const int64_t far = 253402300800000 + 7;  // year 10000
  const LumrinWriteRequest req = testing::writeRequestOf({row(s, bc, 1), row(s, far, 2)});
  {
    auto st = send(req);
    ASSERT_TRUE(st.isOk()) << st.error().message;
  }
  Rows got = stored("(extract(epoch FROM \"timestamp\") * 1000)::bigint");
  EXPECT_EQ(got, (Rows{{std::to_string(bc)}, {std::to_string(far)}}));
}

TEST_F(WriteBatch, EmptyRequestExchangesOneSync) {
  ASSERT_TRUE(send({}).isOk());
  EXPECT_FALSE(conn->broken());
  // It really talks to the server: on a session that the server ended, the
  // same empty batch fails and the connection is given up.
  auto pid = std::to_string(PQbackendPID(conn->pg()));
  ASSERT_TRUE(pg.exec("SELECT pg_terminate_backend(" + pid + ")").isOk());
  for (int i = 0; i < 100; ++i) {
    auto r = pg.query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid);
    if (r && (*r)[0][0] == std::optional<std::string>("0")) break;
    std::this_thread::sleep_for(20ms);
  }
  auto st = send({});
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message.rfind("error closing write batch: ", 0), 0u) << st.error().message;
  EXPECT_TRUE(conn->broken());
}

TEST_F(WriteBatch, RejectedRowStopsTheBatchAndKeepsTheConnection) {
  ASSERT_TRUE(pg.installRejectTrigger(db).isOk());
  auto ok = series({{"__name__", "ok"}});
  auto bad = series({{"__name__", "bad"}, {"reject", "23514"}});
  const LumrinWriteRequest req =
      testing::writeRequestOf({row(ok, 1, 1), row(ok, 2, 2), row(bad, 3, 3), row(ok, 4, 4), row(ok, 5, 5)});
  auto st = send(req);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message, "error closing write batch: ERROR: rejected by test trigger (SQLSTATE 23514)");
  EXPECT_EQ(st.error().sqlstate, "23514");
  EXPECT_FALSE(conn->broken());
  // Rows four and five were never executed (and the server rolled back the
  // implicit transaction of the batch).
  EXPECT_EQ(countRows(pg, db, "\"value\" >= 4"), 0);
  EXPECT_EQ(PQtransactionStatus(conn->pg()), PQTRANS_IDLE);
  EXPECT_EQ(PQpipelineStatus(conn->pg()), PQ_PIPELINE_OFF);
  EXPECT_EQ(PQisnonblocking(conn->pg()), 0);

  // The same connection takes the next batch.
  const LumrinWriteRequest next = testing::writeRequestOf({row(ok, 6, 6), row(ok, 7, 7)});
  ASSERT_TRUE(send(next).isOk());
  EXPECT_EQ(countRows(pg, db), 2);
}

// A server that does not answer: the batch waits on a table lock held by
// another session, and gives up at the deadline. The whole batch went out,
// so the server may still insert it: the connection is abandoned (for its
// pool to let the server finish), not broken.
TEST_F(WriteBatch, SilentServerTimesOutAndAbandonsTheConnection) {
  lumrin::PGconnPtr locker(PQconnectdb(dsn.c_str()));
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
  lumrin::PGresultPtr r(
      PQexec(locker.get(), ("BEGIN; LOCK TABLE " + db + ".metrics IN ACCESS EXCLUSIVE MODE").c_str()));
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());

  const LumrinWriteRequest req = testing::writeRequestOf({row(series({{"a", "b"}}), 1, 1)});
  const auto start = Clock::now();
  auto st = send(req, 1s);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message, "error closing write batch: timeout: context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_TRUE(conn->abandoned());
  EXPECT_FALSE(conn->broken());
  lumrin::PGresultPtr done(PQexec(locker.get(), "ROLLBACK"));
}

// Far more rows than the socket buffers hold in either direction: sending
// must keep taking the answers in, or both sides wait for each other.
TEST_F(WriteBatch, LargeBatchDoesNotDeadlock) {
  constexpr int kRows = 120000;
  std::vector<std::shared_ptr<const SeriesLabels>> ss;
  for (int i = 0; i < 1000; ++i) ss.push_back(series({{"__name__", "m"}, {"i", std::to_string(i)}}));
  std::vector<LumrinRow> reqRows;
  reqRows.reserve(kRows);
  for (int k = 0; k < kRows; ++k) reqRows.push_back(row(ss[k % ss.size()], k, k));
  const LumrinWriteRequest req = testing::writeRequestOf(reqRows);
  auto st = send(req, 60s);
  ASSERT_TRUE(st.isOk()) << st.error().message;
  EXPECT_EQ(countRows(pg, db), kRows);
}

TEST_F(WriteBatch, CancelledContextSendsNothing) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  const LumrinWriteRequest req = testing::writeRequestOf({row(series({}), 1, 1)});
  auto st = lumrin::sendBatch(*conn, ctx, req);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message, "error closing write batch: timeout: context canceled");
  EXPECT_FALSE(conn->broken());
  EXPECT_EQ(countRows(pg, db), 0);
}

}  // namespace
}  // namespace lpa::testing::write
