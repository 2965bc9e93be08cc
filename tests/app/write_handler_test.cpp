// The /write handler over real HTTP on loopback, with a plain function in
// place of the dispatcher: statuses, bodies, log lines and metrics.
#include "app/write_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/write_limits.h"
#include "common/log.h"
#include "http/listener.h"
#include "metrics/metrics.h"
#include "protocol/codec.h"
#include "protocol/write_size.h"
#include "support/handler_server.h"
#include "support/pb_builder.h"
#include "support/write_body.h"

namespace lpa {
namespace {

using testing::write::HttpClient;
using testing::write::snappyWriteBody;

struct Counts {
  uint64_t writeDuration, writeLumrinDuration, writeSamples;
  double writeErrors, writeLumrinErrors, writeSamplesSum;
  static Counts now(const metrics::AdapterMetrics& m) {
    return {m.writeDuration.count(), m.writeLumrinDuration.count(), m.writeSamples.count(),
            m.writeErrors.value(),   m.writeLumrinErrors.value(),   m.writeSamples.sum()};
  }
};

class WriteHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_.database = &database_;
    server_ = std::make_unique<testing::HandlerServer>("write_handler", writeHandler(adapter_, {budgets_, metrics_}));
    ASSERT_TRUE(server_->started());
  }
  std::string logText() { return server_->logText(); }
  uint16_t port() const { return server_->port(); }

  // Stands in for the dispatcher: notes each write and fails it when the
  // test says so.
  struct FakeDatabase final : Database {
    WriteHandler& t;
    explicit FakeDatabase(WriteHandler& test) : t(test) {}
    Result<WriteOutcome> write(const Context& ctx, const LumrinWriteRequest& batch) const override {
      std::lock_guard lk(t.mu_);
      ++t.calls_;
      t.ctxHadDeadline_ = ctx.hasDeadline();
      t.lastRows_ = batch.rows.size();
      if (!t.failWith_.empty()) return Error(t.failWith_, t.failCode_);
      return WriteOutcome{};
    }
    Result<ReadOutcome> read(const Context&, const LumrinReadRequest&) const override { return Error("not a write"); }
  };

  FakeDatabase database_{*this};
  LumrinPrometheusAdapter adapter_;
  RequestBudgets budgets_;
  metrics::AdapterMetrics metrics_;
  std::mutex mu_;
  int calls_ = 0;
  size_t lastRows_ = 0;
  bool ctxHadDeadline_ = true;
  std::string failWith_;
  std::string failCode_;
  std::unique_ptr<testing::HandlerServer> server_;  // last: it stops before the fields above go
};

protocol::WriteRequest twoSeries() {
  protocol::WriteRequest wr;
  wr.timeseries.resize(2);
  wr.timeseries[0].labels = {{"__name__", "up"}, {"job", "node"}};
  wr.timeseries[0].samples = {{1, 1000}, {0, 2000}};
  wr.timeseries[1].labels = {{"__name__", "x"}};
  wr.timeseries[1].samples = {{2.5, 1000}};
  return wr;
}

TEST_F(WriteHandler, SuccessAnswersEmpty200) {
  const Counts before = Counts::now(metrics_);
  HttpClient c(port());
  auto a = c.post("/write?ignored=1", snappyWriteBody(twoSeries()));
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(lastRows_, 3u);
  EXPECT_FALSE(ctxHadDeadline_);  // the handler adds no deadline of its own
  const Counts after = Counts::now(metrics_);
  EXPECT_EQ(after.writeDuration, before.writeDuration + 1);
  EXPECT_EQ(after.writeLumrinDuration, before.writeLumrinDuration + 1);
  EXPECT_EQ(after.writeSamples, before.writeSamples + 2);  // once per series
  EXPECT_EQ(after.writeSamplesSum, before.writeSamplesSum + 3);
  EXPECT_EQ(after.writeLumrinErrors, before.writeLumrinErrors);
  EXPECT_EQ(after.writeErrors, before.writeErrors);
  EXPECT_EQ(logText().find("level=error"), std::string::npos);

  // Any method, and a body that decompresses to nothing: an empty request
  // still reaches the dispatcher.
  auto empty = c.post("/write", protocol::compressBody(""), "PUT");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(lastRows_, 0u);
}

TEST_F(WriteHandler, UndecodableBodiesAnswer400) {
  struct Case {
    std::string method, body, wantBody, wantMsg;
  };
  const std::vector<Case> cases = {
      {"GET", "", "snappy: corrupt input\n", "Failed to decompress body"},
      {"POST", "not snappy at all", "snappy: corrupt input\n", "Failed to decompress body"},
      // A field header that promises more bytes than there are.
      {"POST", protocol::compressBody("\x0a\x05\x0a"), "", "Failed to unmarshal body"},
  };
  HttpClient c(port());
  for (const auto& tc : cases) {
    const Counts before = Counts::now(metrics_);
    auto a = c.post("/write", tc.body, tc.method);
    EXPECT_EQ(a.status, 400) << tc.wantMsg;
    if (!tc.wantBody.empty()) {
      EXPECT_EQ(a.body, tc.wantBody);
    } else {
      EXPECT_FALSE(a.body.empty());
      EXPECT_EQ(a.body.back(), '\n');
    }
    const Counts after = Counts::now(metrics_);
    EXPECT_EQ(after.writeDuration, before.writeDuration + 1);
    EXPECT_EQ(after.writeLumrinDuration, before.writeLumrinDuration);
    EXPECT_EQ(after.writeLumrinErrors, before.writeLumrinErrors);
    std::string body = a.body.substr(0, a.body.size() - 1);
    std::string want = "level=error msg=\"" + tc.wantMsg + "\" err=";
    EXPECT_NE(logText().find(want), std::string::npos) << logText();
  }
  EXPECT_EQ(calls_, 0);
}

// Native histograms are not stored, but counted: the samples beside them
// are, and the counter grows by one per histogram sample.
TEST_F(WriteHandler, HistogramSamplesAreCountedNotStored) {
  auto& dropped = metrics_.writeDroppedHistogramSamples;
  const double before = dropped.value();
  using namespace pbtest;
  const std::string msg = pbtest::msg(1, label("__name__", "h") + sample(1, 1) + pbtest::msg(4, "") +
                                             pbtest::msg(4, uvar(1, 5)));  // the second with a count of 5
  auto a = HttpClient(port()).post("/write", protocol::compressBody(msg));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(lastRows_, 1u);
  EXPECT_EQ(dropped.value(), before + 2);
}

TEST_F(WriteHandler, DispatcherErrorAnswers500) {
  failWith_ = "error closing write batch: ERROR: boom (SQLSTATE XX000)";
  const Counts before = Counts::now(metrics_);
  HttpClient c(port());
  auto a = c.post("/write", snappyWriteBody(twoSeries()));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, failWith_ + "\n");
  const Counts after = Counts::now(metrics_);
  EXPECT_EQ(after.writeLumrinErrors, before.writeLumrinErrors + 1);
  EXPECT_EQ(after.writeErrors, before.writeErrors);
  EXPECT_EQ(after.writeSamples, before.writeSamples);  // nothing was stored
  EXPECT_EQ(after.writeSamplesSum, before.writeSamplesSum);
  EXPECT_EQ(after.writeDuration, before.writeDuration + 1);
  EXPECT_EQ(after.writeLumrinDuration, before.writeLumrinDuration + 1);
  EXPECT_NE(logText().find("level=error msg=\"Failed to write data to Lumrin\" err=\"" + failWith_ + "\""),
            std::string::npos)
      << logText();
}

// A data exception (SQLSTATE class 22) cannot succeed on a retry: 400, so
// that Prometheus drops the batch; every other database error stays 500.
TEST_F(WriteHandler, DataExceptionsAnswer400OthersStay500) {
  struct Case {
    std::string code;
    int status;
  };
  const std::vector<Case> cases = {
      {"22008", 400},                             // datetime field overflow: a time stamp out of range
      {"22P02", 400},                             // invalid text representation
      {"22000", 400}, {"23505", 500},             // a unique violation may pass once the conflict is gone
      {"40001", 500}, {"08006", 500}, {"", 500},  // no server error at all: a lost connection, a time-out
      {"2", 500},
  };
  HttpClient c(port());
  for (const auto& tc : cases) {
    failWith_ = "error closing write batch: ERROR: x (SQLSTATE " + tc.code + ")";
    failCode_ = tc.code;
    const Counts before = Counts::now(metrics_);
    auto a = c.post("/write", snappyWriteBody(twoSeries()));
    EXPECT_EQ(a.status, tc.status) << tc.code;
    EXPECT_EQ(a.body, failWith_ + "\n") << tc.code;
    EXPECT_EQ(Counts::now(metrics_).writeLumrinErrors, before.writeLumrinErrors + 1) << tc.code;
  }
}

// Bodies that would decode into more than one request may take are refused
// before their rows exist, and never reach the database.
TEST_F(WriteHandler, OversizedRequestsAnswer413) {
  // 10 million empty samples: 20 MB decompressed, under 1 MB compressed.
  std::string samples;
  samples.reserve(20000000);
  for (int i = 0; i < 10000000; ++i) samples.append("\x12\x00", 2);
  const std::string many = protocol::compressBody(pbtest::msg(1, samples));
  ASSERT_LT(many.size(), 1u << 20);

  // 2.5 million samples in the usual encoding (32 MB decompressed): counted
  // by the pass that decodes them, within what that pass may take.
  std::string usual;
  usual.reserve(33000000);
  for (int i = 0; i < 2500000; ++i) usual.append("\x12\x0b\x09\0\0\0\0\0\0\0\0\x10\x00", 13);
  const std::string manyUsual = protocol::compressBody(pbtest::msg(1, usual));

  // A block announcing 600 MiB, with enough bytes that it could be genuine.
  std::string huge = pbtest::varint(uint64_t{600} << 20);
  huge.append(30u << 20, '\0');

  struct Case {
    const char* what;
    const std::string& body;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"many samples", many, "write request too large: 10000000 samples in 1 series would take "},
      {"many usual samples", manyUsual, "write request too large: 2500000 samples in 1 series would take "},
      {"huge body", huge, "write request too large: the body decompresses to 629145600 bytes, more than the limit"},
  };
  HttpClient c(port());
  for (const auto& tc : cases) {
    auto a = c.post("/write", tc.body);
    EXPECT_EQ(a.status, 413) << tc.what;
    EXPECT_EQ(a.body.rfind(tc.wantPrefix, 0), 0u) << tc.what << ": " << a.body;
    EXPECT_EQ(a.body.find(" MiB\n"), a.body.size() - 5) << a.body;
    EXPECT_EQ(budgets_.writeMemory.inUse(), 0u) << tc.what;
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_NE(logText().find("level=error msg=\"Write request too large\" err=\"write request too large: "),
            std::string::npos);
  // The same connection goes on serving.
  EXPECT_EQ(c.post("/write", snappyWriteBody(twoSeries())).status, 200);
}

// With the memory for decoded requests all taken, a request waits a bounded
// time and then answers 503 (which Prometheus retries), never reaching the
// database; once memory is free again it is served.
TEST_F(WriteHandler, NoMemoryForDecodingAnswers503AfterWaiting) {
  auto all = budgets_.writeMemory.acquire(kWriteMemoryBudget, Clock::now());
  ASSERT_TRUE(all);
  HttpClient c(port());
  const auto t0 = Clock::now();
  auto a = c.post("/write", snappyWriteBody(twoSeries()));
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, writeMemoryBusyText() + "\n");
  EXPECT_GE(waited, kWriteMemoryWait - std::chrono::milliseconds(50));
  EXPECT_EQ(calls_, 0);
  all.reset();
  EXPECT_EQ(c.post("/write", snappyWriteBody(twoSeries())).status, 200);
  EXPECT_EQ(calls_, 1);
}

// A request whose rows take more than what its decoding was first admitted
// under, while that much is not free: it gives its rows up, waits for all of
// it at once, and is served once the memory is there.
TEST_F(WriteHandler, RequestLargerThanItsFirstShareWaitsForAllOfIt) {
  protocol::WriteRequest wr;
  wr.timeseries.resize(2000);
  for (size_t s = 0; s < wr.timeseries.size(); ++s) {
    auto& ts = wr.timeseries[s];
    for (int k = 0; k < 10; ++k) ts.labels.push_back({"label_" + std::to_string(k), "value_" + std::to_string(s)});
    ts.samples = {{1, 1000}};
  }
  const std::string body = snappyWriteBody(wr);
  auto raw = protocol::decompressBody(body);
  ASSERT_TRUE(raw.isOk());
  const uint64_t decoded = decodedWriteBytes(raw->size(), protocol::countWriteRequest(*raw));
  auto held = budgets_.writeMemory.acquire(kWriteMemoryBudget - (decoded - 1), Clock::now());
  ASSERT_TRUE(held);
  std::thread freeLater([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  HttpClient c(port());
  const auto t0 = Clock::now();
  auto a = c.post("/write", body);
  const auto waited = Clock::now() - t0;
  freeLater.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(lastRows_, 2000u);
  EXPECT_EQ(budgets_.writeMemory.inUse(), 0u);
}

// A client that announces more body than it sends and stops writing.
TEST_F(WriteHandler, BodyReadFailureIsLogged) {
  server_->postCutShort("/write");
  server_->waitForLog("Failed to read body");
  EXPECT_NE(logText().find("level=error msg=\"Failed to read body\" err="), std::string::npos) << logText();
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace lpa
