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

#include "integration/write_body.h"
#include "http/listener.h"
#include "common/log.h"
#include "metrics/metrics.h"

namespace lpa {
namespace {

using testing::write::HttpClient;
using testing::write::snappyWriteBody;

struct Counts {
  uint64_t writeDuration, writeLumrinDuration, writeSamples;
  double writeErrors, writeLumrinErrors;
  static Counts now() {
    auto& m = metrics::adapterMetrics();
    return {m.writeDuration.count(), m.writeLumrinDuration.count(), m.writeSamples.count(), m.writeErrors.value(),
            m.writeLumrinErrors.value()};
  }
};

class WriteHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    setupLogging();
    // Log lines go to standard error; keep them in a file for the checks.
    logPath_ = ::testing::TempDir() + "write_handler_log_" + std::to_string(::getpid());
    std::fflush(stderr);
    savedErr_ = ::dup(2);
    FILE* f = std::fopen(logPath_.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    ::dup2(::fileno(f), 2);
    std::fclose(f);

    ca_.ep = [this](const Context& ctx, const LumrinRequest& req) -> Result<LumrinResult> {
      std::lock_guard lk(mu_);
      ++calls_;
      ctxHadDeadline_ = ctx.hasDeadline();
      auto w = std::get<std::shared_ptr<const LumrinWriteRequest>>(req);
      lastRows_ = w->rows.size();
      if (!failWith_.empty()) return Error(failWith_);
      return LumrinResult{};
    };
    auto l = http::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.isOk()) << l.error().message;
    listener_ = std::move(*l);
    server_ = std::thread([this] { (void)listener_->serve(writeHandler(ca_)); });
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    if (server_.joinable()) server_.join();
    std::fflush(stderr);
    ::dup2(savedErr_, 2);
    ::close(savedErr_);
    std::remove(logPath_.c_str());
  }
  std::string logText() {
    std::fflush(stderr);
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  uint16_t port() const { return listener_->port(); }

  LumrinPrometheusAdapter ca_;
  std::unique_ptr<http::Listener> listener_;
  std::thread server_;
  std::mutex mu_;
  int calls_ = 0;
  size_t lastRows_ = 0;
  bool ctxHadDeadline_ = true;
  std::string failWith_;
  std::string logPath_;
  int savedErr_ = -1;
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
  const Counts before = Counts::now();
  HttpClient c(port());
  auto a = c.post("/write?ignored=1", snappyWriteBody(twoSeries()));
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(lastRows_, 3u);
  EXPECT_FALSE(ctxHadDeadline_);  // the handler adds no deadline of its own
  const Counts after = Counts::now();
  EXPECT_EQ(after.writeDuration, before.writeDuration + 1);
  EXPECT_EQ(after.writeLumrinDuration, before.writeLumrinDuration + 1);
  EXPECT_EQ(after.writeSamples, before.writeSamples + 2);  // once per series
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
    const Counts before = Counts::now();
    auto a = c.post("/write", tc.body, tc.method);
    EXPECT_EQ(a.status, 400) << tc.wantMsg;
    if (!tc.wantBody.empty()) {
      EXPECT_EQ(a.body, tc.wantBody);
    } else {
      EXPECT_FALSE(a.body.empty());
      EXPECT_EQ(a.body.back(), '\n');
    }
    const Counts after = Counts::now();
    EXPECT_EQ(after.writeDuration, before.writeDuration + 1);
    EXPECT_EQ(after.writeLumrinDuration, before.writeLumrinDuration);
    EXPECT_EQ(after.writeLumrinErrors, before.writeLumrinErrors);
    std::string body = a.body.substr(0, a.body.size() - 1);
    std::string want = "level=error msg=\"" + tc.wantMsg + "\" err=";
    EXPECT_NE(logText().find(want), std::string::npos) << logText();
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(WriteHandler, DispatcherErrorAnswers500) {
  failWith_ = "error closing write batch: ERROR: boom (SQLSTATE XX000)";
  const Counts before = Counts::now();
  HttpClient c(port());
  auto a = c.post("/write", snappyWriteBody(twoSeries()));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, failWith_ + "\n");
  const Counts after = Counts::now();
  EXPECT_EQ(after.writeLumrinErrors, before.writeLumrinErrors + 1);
  EXPECT_EQ(after.writeErrors, before.writeErrors);
  EXPECT_EQ(after.writeDuration, before.writeDuration + 1);
  EXPECT_EQ(after.writeLumrinDuration, before.writeLumrinDuration + 1);
  EXPECT_NE(logText().find("level=error msg=\"Failed to write data to Lumrin\" err=\"" + failWith_ + "\""),
            std::string::npos)
      << logText();
}

// A client that announces more body than it sends and stops writing.
TEST_F(WriteHandler, BodyReadFailureIsLogged) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  for (int i = 0; i < 200 && logText().find("Failed to read body") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(logText().find("level=error msg=\"Failed to read body\" err="), std::string::npos) << logText();
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace lpa
