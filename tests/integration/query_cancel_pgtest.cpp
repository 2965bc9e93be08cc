// Queries given up by their caller are cancelled on the server: the real
// adapter binary on a private cluster with max_connections=100, reads made
// slow by a row-security policy that sleeps, and a read_timeout of 1 s.
// Reads that time out leave nothing running in the database, so they cannot
// take the connections that writes need.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "integration/slow_read_cluster.h"
#include "integration/write_pg_support.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;

struct QueryCancel : SlowReadCluster {
  void SetUp() override {
    // Every row a select reads costs 30 s; an insert only when its labels
    // hold "slow".
    ASSERT_NO_FATAL_FAILURE(startCluster(100, "labels::text NOT LIKE '%slow%' OR slow_read()"));
    launchAdapter("query_cancel", "  read_timeout: 1\n  write_timeout: 2\n  read_pool_size_max: 40\n");
  }

  HttpAnswer write(int id, const std::string& name = "cancel") { return SlowReadCluster::write(id, name); }
  HttpAnswer read() { return SlowReadCluster::read("cancel"); }
  // Statements of the test database starting with `start` that the server
  // is running now.
  int64_t running(const std::string& start) { return activity("state = 'active' AND query LIKE '" + start + "%'"); }
  // Waits up to 5 s for none to run; the last count seen.
  int64_t settled(const std::string& start) {
    int64_t n = -1;
    for (int i = 0; i < 50; ++i) {
      n = running(start);
      if (n == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    return n;
  }
};

TEST_F(QueryCancel, ReadsPastTheirTimeoutLeaveNothingRunningAndWritesGoOn) {
  ASSERT_EQ(write(0).status, 200);  // a row for every select to sleep on

  // 30 readers, each four reads in a row that all time out; without the
  // cancel they would leave 120 sleeping backends, more than the server
  // allows, and writes would find no connection.
  constexpr int kReaders = 30, kRounds = 4;
  std::atomic<int> readsAnswered{0}, readsOk{0};
  std::atomic<bool> readersDone{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int k = 0; k < kRounds; ++k) {
        auto a = read();
        readsAnswered.fetch_add(1);
        if (a.status == 200) readsOk.fetch_add(1);
      }
    });
  }
  std::vector<std::string> failedWrites;
  int writes = 0;
  std::thread writer([&] {
    for (int id = 1; !readersDone.load(); ++id, ++writes) {
      auto a = write(id);
      if (a.status != 200) failedWrites.push_back(std::to_string(a.status) + ": " + a.body + a.error);
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& t : readers) t.join();
  readersDone.store(true);
  writer.join();

  EXPECT_EQ(readsAnswered.load(), kReaders * kRounds);
  EXPECT_EQ(readsOk.load(), 0);  // every one of them timed out
  EXPECT_GT(writes, 0);
  EXPECT_TRUE(failedWrites.empty()) << failedWrites.size() << " of " << writes
                                    << " failed, first: " << failedWrites.front();

  // None of the selects is still running a few seconds later.
  EXPECT_EQ(settled("SELECT labels"), 0);

  // And the process serves a normal write at once.
  const auto before = std::chrono::steady_clock::now();
  auto a = write(100000);
  EXPECT_EQ(a.status, 200) << a.body << a.error;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// A batch that outlives write_timeout is answered 500 and cancelled: the
// insert stops running and stores nothing.
TEST_F(QueryCancel, WritePastItsTimeoutIsCancelledAndStoresNothing) {
  auto slow = write(1, "slow");
  EXPECT_EQ(slow.status, 500) << slow.body;
  EXPECT_NE(slow.body.find("context deadline exceeded"), std::string::npos) << slow.body;
  EXPECT_EQ(settled("INSERT"), 0);
  EXPECT_EQ(countRows(*pg, db, "labels->>'__name__' = 'slow'"), 0);

  const auto before = std::chrono::steady_clock::now();
  auto a = write(2);
  EXPECT_EQ(a.status, 200) << a.body << a.error;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(countRows(*pg, db), 1);
}

}  // namespace
}  // namespace lpa::testing::write
