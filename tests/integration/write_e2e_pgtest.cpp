// The real adapter binary with a configuration file pointing at the test
// database: remote-write bodies over HTTP, rows checked in the database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "integration/adapter_test.h"
#include "integration/pg/own_database.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

// Gives each test its own adapter process, started on the database that the base fixture sets up.
struct WriteEndToEnd : OwnDatabase<lpa::test::AdapterTest> {
  void SetUp() override {
    OwnDatabase::SetUp();
    // A fatal assertion in the base SetUp() only returns from that function, so without this check
    // the adapter would be launched after a failed setup.
    if (HasFatalFailure()) return;
    launch("write_e2e_" + db,
           "lumrin_endpoints:\n" + lpa::test::endpointYaml(pg.host(), pg.port(), kScramUser, kScramPassword, db,
                                                           "  write_pool_size_max: 2\n  write_timeout: 5\n"));
  }
};

// Follows three samples in three series from the request body to the table, then sends a request
// that cannot be decompressed.
TEST_F(WriteEndToEnd, RemoteWriteBodyIsStoredRowByRow) {
  protocol::WriteRequest wr;
  wr.timeseries.resize(3);
  wr.timeseries[0].labels = {{"job", "node"}, {"__name__", "up"}};  // order as sent does not matter
  wr.timeseries[0].samples = {{1, 1700000000000}, {0, 1700000015000}};
  wr.timeseries[1].labels = {{"__name__", "up"}};
  // A time before the epoch and a fraction exercise the sign and the exact bits of the value.
  wr.timeseries[1].samples = {{0.25, -1}};
  // A series without samples leaves no row, so three rows are expected in all.
  wr.timeseries[2].labels = {{"__name__", "nosamples"}};

  HttpClient c(port);
  auto a = c.post("/write", snappyWriteBody(wr));
  ASSERT_EQ(a.status, 200) << a.body << a.error;
  EXPECT_EQ(a.body, "");

  // The timestamp is turned back into milliseconds to compare with what was sent. Ordering by time
  // puts the sample at -1 first, although its series was sent second.
  auto rows = pg.query(
      "SELECT labels::text, labels_hash, (extract(epoch FROM \"timestamp\") * 1000)::bigint, "
      "value::text, \"valueRaw\"::text FROM " +
          db + ".metrics ORDER BY \"timestamp\"",
      db);
  ASSERT_TRUE(rows.isOk()) << rows.error().message;
  // Labels come back sorted by name, and both samples of one label set share a hash. The last
  // column is the double's bit pattern read as an integer: 0.25 is 0x3FD0000000000000, or
  // 4598175219545276416.
  const Rows want = {
      {R"({"__name__":"up"})", "a6a0cb87086ec65b", "-1", "0.25", "4598175219545276416"},
      {R"({"__name__":"up","job":"node"})", "7bfed62635f64858", "1700000000000", "1", "4607182418800017408"},
      {R"({"__name__":"up","job":"node"})", "7bfed62635f64858", "1700000015000", "0", "0"},
  };
  EXPECT_EQ(*rows, want);

  // The same connection again, with a body that is not Snappy.
  auto bad = c.post("/write", "", "GET");
  // The body is empty, so it lacks even the length that starts a Snappy block. The GET gets as far
  // as decompression all the same.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "snappy: corrupt input\n");
  EXPECT_TRUE(proc->waitForStderr("msg=\"Failed to decompress body\" err=\"snappy: corrupt input\"", 5));
}

// An error raised inside the database must reach both the client and the log with its text and
// SQLSTATE.
TEST_F(WriteEndToEnd, DatabaseErrorAnswers500) {
  ASSERT_TRUE(pg.installRejectTrigger(db).isOk());
  protocol::WriteRequest wr;
  wr.timeseries.resize(1);
  // The value of the `reject` label is the SQLSTATE expected back in the error.
  wr.timeseries[0].labels = {{"__name__", "x"}, {"reject", "P0001"}};
  wr.timeseries[0].samples = {{1, 1}};
  auto a = HttpClient(port).post("/write", snappyWriteBody(wr));
  EXPECT_EQ(a.status, 500);
  const std::string text = "error closing write batch: ERROR: rejected by test trigger (SQLSTATE P0001)";
  // The answer is the logged error text plus a newline.
  EXPECT_EQ(a.body, text + "\n");
  EXPECT_TRUE(proc->waitForStderr("level=error msg=\"Failed to write data to Lumrin\" err=\"" + text + "\"", 5))
      << proc->stderrText();
}

// The value of one series of the adapter's /metrics text, or -1.
double scraped(uint16_t port, const std::string& series) {
  // Each call fetches the metrics afresh, so the figure includes the writes answered before it.
  const std::string text = HttpClient(port).post("/metrics", "", "GET").body;
  // The newline ties the match to the start of a line, and the space keeps a name from matching a
  // longer one that begins with it. Labels must be spelled in the order the adapter prints them.
  const std::string line = "\n" + series + " ";
  const auto at = text.find(line);
  // The conversion stops at the end of the number, so the rest of the text does no harm. A failed
  // request has an empty body and also gives -1.
  return at == std::string::npos ? -1 : std::stod(text.substr(at + line.size()));
}

TEST_F(WriteEndToEnd, OnlyStoredSamplesCountAsWrittenAndFailedRequestsAsFailed) {
  const std::string p = "lumrin_prometheus_adapter_";
  protocol::WriteRequest stored;
  stored.timeseries.resize(3);
  stored.timeseries[0].labels = {{"__name__", "a"}};
  stored.timeseries[0].samples = {{1, 1700000000000}, {2, 1700000001000}};
  stored.timeseries[1].labels = {{"__name__", "b"}};  // no samples: counted with 0
  stored.timeseries[2].labels = {{"__name__", "c"}};
  for (int i = 0; i < 5; ++i) stored.timeseries[2].samples.push_back({1.0 * i, 1700000000000 + i});
  HttpClient c(port);
  ASSERT_EQ(c.post("/write", snappyWriteBody(stored)).status, 200);
  // The histogram takes one observation per series, so the count is 3 and the sum is 2 + 0 + 5 =
  // 7.
  EXPECT_EQ(scraped(port, p + "write_timeseries_samples_count"), 3);
  EXPECT_EQ(scraped(port, p + "write_timeseries_samples_sum"), 7);

  // A batch the database refuses adds nothing to the written samples.
  ASSERT_TRUE(pg.installRejectTrigger(db).isOk());
  protocol::WriteRequest refused;
  refused.timeseries.resize(1);
  refused.timeseries[0].labels = {{"__name__", "x"}, {"reject", "P0001"}};
  // Had these four samples been counted, the figures below would be 4 and 11.
  refused.timeseries[0].samples = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  ASSERT_EQ(c.post("/write", snappyWriteBody(refused)).status, 500);
  EXPECT_EQ(scraped(port, p + "write_timeseries_samples_count"), 3);
  EXPECT_EQ(scraped(port, p + "write_timeseries_samples_sum"), 7);
  // One refused request raises both failure counters by one, however many samples it carried.
  EXPECT_EQ(scraped(port, p + "write_failed_total"), 1);
  EXPECT_EQ(scraped(port, p + "write_lumrin_failed_total"), 1);
  // The scrapes are requests too, but the handler label keeps them out of these two figures.
  EXPECT_EQ(scraped(port, p + "http_requests_total{code=\"200\",handler=\"/write\"}"), 1);
  EXPECT_EQ(scraped(port, p + "http_requests_total{code=\"500\",handler=\"/write\"}"), 1);
}

}  // namespace
}  // namespace lpa::testing::write
