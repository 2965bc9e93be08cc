/*
 * Checks how a context ends, by deadline or by cancellation, and how that end is noticed. Contexts
 * form a tree: a child takes over its parent's deadline if that is earlier, and cancellation
 * travels down but not up. The end shows in done() and err(), wakes wait(), runs registered
 * callbacks and makes the cancel descriptor readable.
 */
#include "common/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using lpa::Clock;
using lpa::Context;

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.hasDeadline());
  EXPECT_FALSE(ctx.waitUntil(Clock::now() + 5ms));
}

TEST(Context, DeadlineEndsWithDeadlineText) {
  auto ctx = Context::background().withTimeout(20ms);
  EXPECT_FALSE(ctx.done());
  ctx.wait();
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message, "context deadline exceeded");
}

TEST(Context, EarlierParentDeadlineHolds) {
  auto parent = Context::background().withTimeout(10ms);
  auto child = parent.withTimeout(1h);
  // The child asked for 1h, but the parent's 10ms come first and are kept unchanged.
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto tighter = parent.withTimeout(1ms);
  EXPECT_LT(tighter.deadline(), parent.deadline());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto root = Context::background();
  auto mid = root.withCancel();
  auto leaf = mid.withTimeout(1h);
  mid.cancel();
  EXPECT_FALSE(root.done());
  ASSERT_TRUE(leaf.err());
  EXPECT_EQ(leaf.err()->message, "context canceled");
  // A child of a cancelled context is born cancelled.
  EXPECT_TRUE(mid.withCancel().done());
}

TEST(Context, CancelWakesWaitersCallbacksAndFd) {
  auto ctx = Context::background().withCancel();
  int fd = ctx.cancelFd();
  std::atomic<int> calls{0};
  auto reg = ctx.onCancel([&] { calls++; });
  auto unregistered = ctx.onCancel([&] { calls += 100; });
  // Dropping the registration takes the callback back; otherwise calls would reach 101.
  unregistered.reset();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  ctx.wait();
  // Once joined, cancel() has returned, so the count below is final.
  t.join();
  EXPECT_EQ(calls.load(), 1);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // Registering after cancellation runs at once.
  ctx.onCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ParentCancellationReachesChildFd) {
  auto parent = Context::background().withCancel();
  auto child = parent.withTimeout(1h);
  int fd = child.cancelFd();
  parent.cancel();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 1);
}
