// The real adapter binary against the test database and clients that send
// most of a body of the largest size at once and then stop: together they
// hold the whole body budget, which the minimum pace takes back from them
// within one window of silence, so that other writes waiting for budget are
// answered 200 rather than 503.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

struct BodyPace : lpa::test::AdapterTest {
  void SetUp() override {
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    launch("body_pace_" + db,
           "lumrin_endpoints:\n" + lpa::test::endpointYaml(pg.host(), pg.port(), kScramUser, kScramPassword, db,
                                                           "  write_pool_size_max: 4\n  write_timeout: 5\n"));
  }

  // A normal write on a new connection, started now: its answer's status.
  std::future<int> write(int id) {
    return std::async(std::launch::async, [this, id] {
      protocol::WriteRequest wr;
      wr.timeseries.resize(1);
      wr.timeseries[0].labels = {{"__name__", "honest"}, {"id", std::to_string(id)}};
      wr.timeseries[0].samples = {{1, 1700000000000}};
      const std::string body = snappyWriteBody(wr);
      RawConnection c(port, 30);
      if (!c.send(writeHeader(body.size()) + body)) return -1;
      auto r = c.readResponse();
      return r ? r->status : -1;
    });
  }

  PgServer& pg = PgServer::shared();
  std::string db;
};

TEST_F(BodyPace, LargestBodiesThatStopShortGiveTheBudgetBackAndOtherWritesAre200) {
  constexpr size_t kLargest = 32u << 20;  // the body limit; eight of them are the whole budget
  const std::string almost(kLargest - 1, 'x');
  std::vector<std::unique_ptr<RawConnection>> stoppers;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    stoppers.push_back(std::make_unique<RawConnection>(port, 30));
    ASSERT_TRUE(stoppers.back()->connected());
  }
  for (auto& c : stoppers) {
    senders.emplace_back([&c, &almost] { (void)c->send(writeHeader(kLargest) + almost); });
  }
  for (auto& t : senders) t.join();
  // The adapter reads what is in flight and holds the budget for it.
  std::this_thread::sleep_for(1s);

  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(write(i));
  for (auto& f : waiting) EXPECT_EQ(f.get(), 200);
  for (auto& c : stoppers) {
    auto r = c->readResponse();
    ASSERT_TRUE(r) << "a body that stopped was not cut";
    EXPECT_NE(r->body.find("read request body: body bytes arrive slower than 8192 bytes per second"), std::string::npos)
        << r->body;
    EXPECT_TRUE(c->peerClosed());
  }
  EXPECT_EQ(write(4).get(), 200);
  EXPECT_EQ(countRows(pg, db), 5);
}

}  // namespace
}  // namespace lpa::testing::write
