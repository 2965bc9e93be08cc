// The shared allowance of bytes: reservations, waiting in arrival order,
// deadlines, and the release hook.
#include "common/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace lpa {
namespace {

using namespace std::chrono_literals;

Deadline in(Clock::duration d) { return Clock::now() + d; }

TEST(ByteBudget, ReservesUpToCapacityAndGivesBack) {
  ByteBudget b(100);
  {
    auto r1 = b.acquire(60, in(0s));
    ASSERT_TRUE(r1);
    auto r2 = b.acquire(40, in(0s));
    ASSERT_TRUE(r2);
    EXPECT_EQ(b.inUse(), 100u);
    EXPECT_FALSE(b.acquire(1, in(20ms)));  // full: the deadline passes
    EXPECT_FALSE(r1->tryGrow(1));
    r2->release();
    EXPECT_TRUE(r1->tryGrow(40));
    EXPECT_EQ(r1->bytes(), 100u);
  }
  EXPECT_EQ(b.inUse(), 0u);
  EXPECT_FALSE(b.acquire(101, in(1s)));  // can never fit: refused at once
}

TEST(ByteBudget, WaitersAreServedInArrivalOrder) {
  ByteBudget b(100);
  auto hold = b.acquire(50, in(0s));
  ASSERT_TRUE(hold);
  std::vector<int> order;
  std::mutex mu;
  auto waiter = [&](int id, uint64_t n) {
    auto r = b.acquire(n, in(10s));
    ASSERT_TRUE(r);
    std::lock_guard lk(mu);
    order.push_back(id);  // before the reservation goes
  };
  std::thread big(waiter, 1, 90);
  while (b.waiting() < 1) std::this_thread::sleep_for(1ms);
  // Would fit beside what is held, but comes after the big one: it waits.
  std::thread small(waiter, 2, 20);
  while (b.waiting() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.waiting(), 2u);
  EXPECT_EQ(b.inUse(), 50u);
  hold->release();
  big.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.inUse(), 0u);
}

TEST(ByteBudget, AWaiterThatGivesUpLetsThoseBehindIt) {
  ByteBudget b(100);
  auto hold = b.acquire(50, in(0s));
  std::atomic<bool> smallGot{false};
  std::thread big([&] { EXPECT_FALSE(b.acquire(100, in(100ms))); });
  while (b.waiting() < 1) std::this_thread::sleep_for(1ms);
  std::thread small([&] { smallGot = b.acquire(50, in(10s)).has_value(); });
  big.join();
  small.join();
  EXPECT_TRUE(smallGot);
}

TEST(ByteBudget, CallbackAndBlockingWaitersShareOneLine) {
  ByteBudget b(100);
  ASSERT_TRUE(b.tryAcquire(80));
  EXPECT_FALSE(b.tryAcquire(30));  // does not fit now
  std::atomic<int> grantedAsync{0};
  auto first = b.enqueue(60, [&] { ++grantedAsync; });
  // Fits beside what is held, but a waiter is ahead: tryAcquire and a
  // blocking acquire both stay behind it.
  EXPECT_FALSE(b.tryAcquire(10));
  std::atomic<bool> blockingGot{false};
  std::thread blocking([&] { blockingGot = b.acquire(10, in(10s)).has_value(); });
  while (b.waiting() < 2) std::this_thread::sleep_for(1ms);
  auto gone = b.enqueue(5, [&] { ADD_FAILURE() << "a cancelled waiter was granted"; });
  EXPECT_TRUE(b.cancel(gone));
  EXPECT_EQ(grantedAsync.load(), 0);
  b.release(80);  // the callback runs here, then the blocking waiter gets its turn
  EXPECT_EQ(grantedAsync.load(), 1);
  blocking.join();
  EXPECT_TRUE(blockingGot);
  EXPECT_FALSE(b.cancel(first));  // granted already
  b.release(60);
  EXPECT_EQ(b.inUse(), 0u);
  EXPECT_EQ(b.waiting(), 0u);
}

TEST(ByteBudget, HookRunsAfterLargeReleasesAndDrainedBursts) {
  ByteBudget b(1000);
  int runs = 0;
  b.onRelease(100, [&] { ++runs; });
  b.acquire(10, in(0s));  // small, alone: nothing
  EXPECT_EQ(runs, 0);
  b.acquire(150, in(0s));  // one large request
  EXPECT_EQ(runs, 1);
  {
    auto a = b.acquire(60, in(0s));
    auto c = b.acquire(60, in(0s));  // a burst that held 120 together
    a->release();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 2);
  b.acquire(10, in(0s));
  EXPECT_EQ(runs, 2);  // the peak was reset
}

}  // namespace
}  // namespace lpa
