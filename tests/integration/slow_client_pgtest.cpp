// The real adapter binary against the test database and clients that send
// their bodies slowly: bodies that announce the largest size and trickle,
// and more slow senders than the process has descriptors. Other clients'
// writes are answered all along, and the slow ones are cut.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/adapter_test.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "support/raw_http.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// Sends one more byte on every connection now and then, until stopped.
class Trickler {
 public:
  Trickler(std::vector<std::unique_ptr<RawConnection>>& conns, std::chrono::milliseconds every)
      : thread_([this, &conns, every] {
          while (!stop_) {
            for (auto& c : conns) (void)::send(c->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (auto waited = 0ms; waited < every && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SlowClient : lpa::test::AdapterTest {
  void SetUp() override {
    // Room for many sockets here; the adapter's own limit is set apart.
    ASSERT_TRUE(test::raiseDescriptorLimit(4096));
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    launch("slow_client_" + db,
           "lumrin_endpoints:\n" + lpa::test::endpointYaml(pg.host(), pg.port(), kScramUser, kScramPassword, db,
                                                           "  write_pool_size_max: 4\n  write_timeout: 5\n"));
  }

  // A normal write on a new connection: answered 200 within 2 s.
  void expectWriteServed(int id) {
    protocol::WriteRequest wr;
    wr.timeseries.resize(1);
    wr.timeseries[0].labels = {{"__name__", "honest"}, {"id", std::to_string(id)}};
    wr.timeseries[0].samples = {{1, 1700000000000}};
    const std::string body = snappyWriteBody(wr);
    auto start = std::chrono::steady_clock::now();
    RawConnection c(port, 5);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(writeHeader(body.size()) + body));
    auto r = c.readResponse();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << "no answer to write " << id << "; stderr:\n" << proc->stderrText();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_LT(took, 2s) << "write " << id;
  }

  PgServer& pg = PgServer::shared();
  std::string db;
};

// Eight bodies announced at the largest size (together the whole body
// budget) and sent a byte at a time hold almost none of it: other writes are
// answered 200 beside them, and the minimum rate cuts them within seconds.
TEST_F(SlowClient, TricklingLargestBodiesLeaveWritesServedAndAreCut) {
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port, 20));
    ASSERT_TRUE(slow.back()->send(writeHeader(32u << 20) + "x"));
  }
  Trickler trickle(slow, 1s);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) expectWriteServed(i);
  for (auto& c : slow) {
    auto r = c->readResponse();
    ASSERT_TRUE(r) << "a trickling body was not cut";
    EXPECT_NE(r->body.find("read request body: body bytes arrive slower than 8192 bytes per second"), std::string::npos)
        << r->body;
    EXPECT_TRUE(c->peerClosed());
  }
  expectWriteServed(5);
  EXPECT_EQ(countRows(pg, db), 6);
}

// With the descriptor limit at 1,024, 1,100 connections that keep sending
// body bytes: the slowest are closed to make room, and a new client's write
// is answered.
TEST_F(SlowClient, SlowSendersPastTheDescriptorLimitLeaveRoomForANewClient) {
  rlimit low{1024, 1024};
  ASSERT_EQ(::prlimit(proc->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  expectWriteServed(0);  // the database connections are open before the flood
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 1100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port, 10));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->send(writeHeader(1u << 20) + "x")) << i;
  }
  Trickler trickle(slow, 500ms);
  expectWriteServed(1);
  // Room was made by closing slow senders without an answer, the
  // longest-arriving first. Which ones exactly depends on the order the
  // adapter accepted them in, so the closed ones are counted among the
  // oldest half rather than named.
  size_t closedWithoutAnswer = 0;
  for (size_t i = 0; i < slow.size() / 2; ++i) {
    char c;
    const ssize_t n = ::recv(slow[i]->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closedWithoutAnswer;
  }
  EXPECT_GT(closedWithoutAnswer, 0u);
  expectWriteServed(2);
}

}  // namespace
}  // namespace lpa::testing::write
