// The /read handler over real HTTP on loopback, with a fake in place of
// the dispatcher: statuses, headers, bodies, log lines and metrics.
#include "app/read_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "convert/query_sql.h"
#include "http/listener.h"
#include "metrics/metrics.h"
#include "support/handler_server.h"
#include "support/read_body.h"

namespace lpa {
namespace {

using protocol::LabelMatcher;
using protocol::Query;
using testing::read::decodeReadResponse;
using testing::read::snappyReadBody;
using testing::read::snappyReadRequest;

// Drives the /read handler through a served port and checks what comes back against what a fake
// database was told to give. A test first sets the fixture's rows, error or row volume, then calls
// post, which goes through exchange to the server, the handler and FakeDatabase::read. That read
// leaves notes in the fixture under mu_, and the test looks at them without the lock, so only
// after the answer or an awaited log line has arrived. Metrics are judged by the difference
// between two Counts, one taken before the request and one after.
struct Answer {
  int status = 0;
  std::string body, contentType;
  bool hasContentEncoding = false;
};

// Writes the request by hand, so the method and body can be anything, including bodies that hold
// zero bytes. A missing answer is an EXPECT and not an ASSERT because ASSERT macros need a
// function returning void; the caller then gets status 0, which fails its own status check too.
Answer exchange(uint16_t port, std::string_view method, std::string body) {
  std::string req(method);
  req.append(" /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n");
  req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  auto resp = test::exchange(port, req);
  EXPECT_TRUE(resp) << "no answer";
  Answer a;
  if (!resp) return a;
  a.status = resp->status;
  a.body = std::move(resp->body);
  a.contentType = resp->header("Content-Type").value_or("");
  a.hasContentEncoding = resp->header("Content-Encoding").has_value();
  return a;
}

// A snapshot of cumulative metrics. The duration fields hold how many observations were made, not
// times. now() fills the struct by position, so a new field must go in the same place in both
// lists.
struct Counts {
  uint64_t readDuration, readLumrinDuration, readSamples;
  double readErrors, readLumrinErrors, readSamplesSum;
  static Counts now(const metrics::AdapterMetrics& m) {
    return {m.readDuration.count(), m.readLumrinDuration.count(), m.readSamples.count(),
            m.readErrors.value(),   m.readLumrinErrors.value(),   m.readSamples.sum()};
  }
};

Query upQuery() {
  Query q;
  q.startTimestampMs = 1000;
  q.endTimestampMs = 5000;
  q.matchers = {{LabelMatcher::Type::eq, "__name__", "up"}, {LabelMatcher::Type::re, "job", "a.*"}};
  return q;
}

// The value travels as the bit pattern of the double: 1.5 becomes 0x3FF8000000000000, where a
// numeric cast would cut it to 1. Rows of one series share a single label object.
LumrinRow row(std::shared_ptr<const SeriesLabels> s, int64_t ms, double v) {
  LumrinRow r;
  r.series = std::move(s);
  r.timestamp = TimePoint::fromMillis(ms);
  r.valueRaw = std::bit_cast<int64_t>(v);
  return r;
}

class ReadHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_.database = &database_;
    server_ = std::make_unique<testing::HandlerServer>("read_handler", readHandler(adapter_, {budgets_, metrics_}));
    // A fatal failure in SetUp keeps the test body from running, so no test posts to a server that
    // did not start.
    ASSERT_TRUE(server_->started());
  }
  std::string logText() { return server_->logText(); }
  // Sends the body with whatever method is given, GET included.
  Answer post(std::string body, std::string_view method = "POST") {
    return exchange(server_->port(), method, std::move(body));
  }

  // Stands in for the dispatcher: notes each read and answers the rows
  // (or the error) the test set.
  struct FakeDatabase final : Database {
    // read() is const, so what it notes is written through this reference to the fixture.
    ReadHandler& t;
    explicit FakeDatabase(ReadHandler& test) : t(test) {}
    Result<WriteOutcome> write(const Context&, const LumrinWriteRequest&) const override { return Error("not a read"); }
    Result<ReadOutcome> read(const Context& ctx, const LumrinReadRequest& query) const override {
      std::lock_guard lk(t.mu_);
      ++t.calls_;
      t.ctxHadDeadline_ = ctx.hasDeadline();
      t.lastStmt_ = query.stmt;
      // Copies the log during the call: a line found in this copy was written before the database
      // was reached, which the log at the end could not prove.
      t.logAtCall_ = t.logText();
      // A set error wins over rowsSent_, and rows_ are answered only when neither stops the read.
      if (!t.failWith_.empty()) return Error(t.failWith_);
      if (t.rowsSent_ > 0) {
        // Offers rowsSent_ samples in one series to the read's own limit check. A refusal goes
        // back inside a successful Result and not as an Error, which is how the handler can tell
        // it from a failed select.
        if (auto refusal = query.admit(ReadVolume{t.rowsSent_, 1, 10})) return ReadOutcome::refused(*refusal);
      }
      return ReadOutcome{LumrinReadResponse{t.rows_}, std::nullopt};
    }
  };

  // The fixture is still being built here and the fields below do not exist yet, so the
  // constructor may store the reference but not use it.
  FakeDatabase database_{*this};
  LumrinPrometheusAdapter adapter_;
  RequestBudgets budgets_;
  metrics::AdapterMetrics metrics_;
  std::mutex mu_;
  int calls_ = 0;
  // Starts as true so that a check for false passes only if read() ran and saw no deadline.
  bool ctxHadDeadline_ = true;
  std::string lastStmt_, logAtCall_, failWith_;
  std::vector<LumrinRow> rows_;
  uint64_t rowsSent_ = 0;                           // when set, the read's admit is asked with this many rows first
  std::unique_ptr<testing::HandlerServer> server_;  // last: it stops before the fields above go
};

TEST_F(ReadHandler, AnswersTheSeriesAsSnappyProtobuf) {
  auto upB = std::make_shared<SeriesLabels>();
  upB->labels.set("__name__", "up");
  upB->labels.set("job", "b");
  auto upA = std::make_shared<SeriesLabels>();
  upA->labels.set("__name__", "up");
  upA->labels.set("job", "a");
  // The rows come interleaved as b, a, b. The answer must group them by series and put a before b,
  // with b's two samples kept in time order.
  rows_ = {row(upB, 1000, 1.5), row(upA, 1000, 2), row(upB, 2000, -3)};
  const Counts before = Counts::now(metrics_);

  const Answer a = post(snappyReadBody(upQuery()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/x-protobuf");
  EXPECT_FALSE(a.hasContentEncoding);
  auto resp = decodeReadResponse(a.body);
  ASSERT_TRUE(resp.isOk()) << resp.error().message;
  ASSERT_EQ(resp->results.size(), 1u);
  const auto& ts = resp->results[0].timeseries;
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].labels, (std::vector<protocol::Label>{{"__name__", "up"}, {"job", "a"}}));
  ASSERT_EQ(ts[0].samples.size(), 1u);
  EXPECT_EQ(ts[0].samples[0].value, 2);
  EXPECT_EQ(ts[1].labels[1].value, "b");
  ASSERT_EQ(ts[1].samples.size(), 2u);
  EXPECT_EQ(ts[1].samples[1].value, -3);
  EXPECT_EQ(ts[1].samples[1].timestamp, 2000);

  // The statement of the query, with a fresh context without deadline; its
  // debug line is written before the dispatcher is called.
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(lastStmt_, queryToSql(upQuery()).value());
  EXPECT_FALSE(ctxHadDeadline_);
  EXPECT_NE(logAtCall_.find("level=debug msg=runQuery stmt="), std::string::npos) << logAtCall_;
  EXPECT_NE(logAtCall_.find("labels['job'] ~ '(a.*)'"), std::string::npos) << logAtCall_;

  const Counts after = Counts::now(metrics_);
  EXPECT_EQ(after.readDuration, before.readDuration + 1);
  EXPECT_EQ(after.readLumrinDuration, before.readLumrinDuration + 1);
  // One observation per series, with its sample count as the value: a has 1 and b has 2, so the
  // count grows by 2 and the sum by 3.
  EXPECT_EQ(after.readSamples, before.readSamples + 2);
  EXPECT_EQ(after.readSamplesSum, before.readSamplesSum + 3);
  EXPECT_EQ(after.readLumrinErrors, before.readLumrinErrors);
  EXPECT_EQ(after.readErrors, before.readErrors);
}

TEST_F(ReadHandler, GetWithNoRowsGivesOneEmptyResult) {
  const Answer a = post(snappyReadBody(upQuery()), "GET");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/x-protobuf");
  // The length 2 is spelled out because a string built from the bare literal would end at the zero
  // byte. 0x0a opens field 1 as length-delimited, and 0x00 is its length.
  EXPECT_EQ(protocol::decompressBody(a.body).value(), std::string("\x0a\x00", 2));  // one result, no series
  EXPECT_EQ(calls_, 1);
}

TEST_F(ReadHandler, RequestsThatCannotBeServedAnswer400) {
  protocol::ReadRequest none, two;
  two.queries = {upQuery(), upQuery()};
  struct Case {
    const char* name;
    std::string body, wantBody, wantLog;
  };
  // The cases fail at successive stages: decompression, decoding, then the number of queries. An
  // empty body is corrupt because snappy data starts with a length even when it holds nothing. In
  // the third, 0x0a 0x05 promises 5 bytes and only one follows. Zero queries give the same answer
  // and log line as two.
  const std::vector<Case> cases = {
      {"empty body", "", "snappy: corrupt input\n", "level=error msg=\"Failed to decompress body\" err="},
      {"not snappy", "not snappy at all", "snappy: corrupt input\n", "level=error msg=\"Failed to decompress body\""},
      {"field promising more bytes than there are", protocol::compressBody("\x0a\x05\x0a"), "unexpected EOF\n",
       "level=error msg=\"Failed to unmarshal body\" err=\"unexpected EOF\""},
      {"no query", snappyReadRequest(none), "Can only handle one query.\n",
       "level=error msg=\"More than one query sent\"\n"},
      {"two queries", snappyReadRequest(two), "Can only handle one query.\n",
       "level=error msg=\"More than one query sent\"\n"},
  };
  for (const auto& c : cases) {
    const Counts before = Counts::now(metrics_);
    // Cases share log messages, so only the text added since this point is searched; otherwise the
    // second case could match the first one's line.
    const std::string logBefore = logText();
    const Answer a = post(c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.wantBody) << c.name;
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << c.name;
    const Counts after = Counts::now(metrics_);
    EXPECT_EQ(after.readDuration, before.readDuration + 1) << c.name;
    EXPECT_EQ(after.readLumrinDuration, before.readLumrinDuration) << c.name;
    EXPECT_NE(logText().substr(logBefore.size()).find(c.wantLog), std::string::npos) << c.name << "\n" << logText();
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ReadHandler, BadPatternAnswers400WithoutTouchingTheDatabase) {
  Query q = upQuery();
  q.matchers.push_back({LabelMatcher::Type::nre, "instance", "a\\"});
  const Counts before = Counts::now(metrics_);
  const Answer a = post(snappyReadBody(q));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "error parsing regexp: missing closing ): `(a\\)`\n");
  const Counts after = Counts::now(metrics_);
  EXPECT_EQ(after.readDuration, before.readDuration + 1);
  EXPECT_EQ(after.readLumrinDuration, before.readLumrinDuration);
  // The log speaks of a failed select, but the statement was never built, so neither the database
  // error count nor its duration moves.
  EXPECT_EQ(after.readLumrinErrors, before.readLumrinErrors);
  EXPECT_EQ(calls_, 0);
  const std::string log = logText();
  // The log quotes the error and doubles its backslash, so (a\) in the body reads (a\\) here,
  // written with four backslashes in the literal.
  EXPECT_NE(log.find("level=warn msg=\"Failed to run select against Lumrin\" err=\"error parsing regexp: missing "
                     "closing ): `(a\\\\)`\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("msg=runQuery"), std::string::npos) << log;
}

TEST_F(ReadHandler, DispatcherErrorAnswers400) {
  failWith_ = "error iterating through read request rows: ERROR: boom (SQLSTATE XX000)";
  const Counts before = Counts::now(metrics_);
  const Answer a = post(snappyReadBody(upQuery()));
  // A database error on a read answers 400, unlike /write, which answers 500 to an error of this
  // kind.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, failWith_ + "\n");
  const Counts after = Counts::now(metrics_);
  EXPECT_EQ(after.readLumrinErrors, before.readLumrinErrors + 1);
  EXPECT_EQ(after.readLumrinDuration, before.readLumrinDuration + 1);
  EXPECT_EQ(after.readDuration, before.readDuration + 1);
  // A failed select is still timed, but adds no sample observation, not even one of zero.
  EXPECT_EQ(after.readSamples, before.readSamples);
  EXPECT_EQ(after.readErrors, before.readErrors);
  EXPECT_NE(logText().find("level=warn msg=\"Failed to run select against Lumrin\" err=\"" + failWith_ + "\""),
            std::string::npos)
      << logText();
}

// A client that announces more body than it sends and stops writing.
TEST_F(ReadHandler, BodyReadFailureIsLogged) {
  server_->postCutShort("/read");
  // No answer is examined in this test, so the log line is the sign that the handler has reached
  // the failure; checking sooner would race with it.
  server_->waitForLog("Failed to read body");
  EXPECT_NE(logText().find("level=error msg=\"Failed to read body\" err="), std::string::npos) << logText();
  EXPECT_EQ(calls_, 0);
}

// A read that its sample limit refuses as its rows arrive answers the
// refusal's status and text; it is the read's own outcome, not a failed
// select.
TEST_F(ReadHandler, RefusedReadAnswersTheRefusal) {
  // One sample over the limit, 20000001. Only the number is offered to admit; no rows are created.
  rowsSent_ = kMaxReadSamples + 1;
  const Counts before = Counts::now(metrics_);
  const Answer a = post(snappyReadBody(upQuery()));
  EXPECT_EQ(a.status, 400);
  const std::string text =
      "exceeded sample limit (20000000): one read may return no more samples; narrow its time range or matchers";
  EXPECT_EQ(a.body, text + "\n");
  const Counts after = Counts::now(metrics_);
  // The database call took place, so its duration is counted, but a refusal does not count as a
  // database error.
  EXPECT_EQ(after.readLumrinErrors, before.readLumrinErrors);
  EXPECT_EQ(after.readLumrinDuration, before.readLumrinDuration + 1);
  EXPECT_EQ(after.readSamples, before.readSamples);
  EXPECT_NE(logText().find("level=warn msg=\"Read refused\" err=\"" + text + "\""), std::string::npos) << logText();
  EXPECT_EQ(logText().find("Failed to run select"), std::string::npos) << logText();
}

}  // namespace
}  // namespace lpa
