// Queries given up whose cancel request never reaches the server (a
// balancer that sends it to another node; here the proxy swallows it): the
// real adapter binary on a private cluster with max_connections=40, reads
// made slow by a row-security policy that sleeps 30 s, a read_timeout of
// 1 s. A connection given up stays counted against its pool until the
// server is done with it, so the adapter never holds more connections than
// its two pools' maxima, and writes, which have a pool of their own, still
// find the server's slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "integration/slow_read_cluster.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

constexpr int kReadPool = 10, kWritePool = 4;

struct AbandonedQuery : SlowReadCluster {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCluster(40, "true"));
    proxy->setSwallowCancels(true);
    launchAdapter("abandoned_query",
                  "  read_timeout: 1\n  write_timeout: 10\n  read_pool_size_max: " + std::to_string(kReadPool) +
                      "\n  write_pool_size_max: " + std::to_string(kWritePool) + "\n");
  }

  HttpAnswer write(int id) { return SlowReadCluster::write(id, "abandon"); }
  HttpAnswer read() { return SlowReadCluster::read("abandon"); }
  // The adapter's connections to the test database that the server holds
  // now (the test's own use another user).
  int64_t adapterConnections() { return activity("usename = '" + std::string(kScramUser) + "'"); }
};

TEST_F(AbandonedQuery, GivenUpReadsStayCountedAndWritesStillFindTheServer) {
  ASSERT_EQ(write(0).status, 200);  // a row for every select to sleep on

  // Ten readers in a loop for 25 s: every read times out, none of their
  // selects ends within the test, and no cancel request reaches the server.
  std::atomic<bool> stop{false};
  std::atomic<int> readsOk{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 10; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (read().status == 200) readsOk.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  int64_t most = 0;
  const auto end = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < end) {
    most = std::max(most, adapterConnections());
    std::this_thread::sleep_for(200ms);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  most = std::max(most, adapterConnections());

  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(readsOk.load(), 0);
  EXPECT_GT(proxy->cancelRequests(), 0u) << "the reads' selects were cancelled";
  EXPECT_LE(most, kReadPool + kWritePool) << "connections held at most";

  // A burst of writes at once: each finds a connection and a server slot.
  std::vector<int> statuses(16);
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) writers.emplace_back([&, i] { statuses[i] = write(i + 1).status; });
  for (auto& t : writers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 16);
}

}  // namespace
}  // namespace lpa::testing::write
