// The read slots: how many reads run at once, how many may wait, and for
// how long.
#include "app/read_limits.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace lpa {
namespace {

using namespace std::chrono_literals;

TEST(ReadSlots, HoldersWaitersAndTheWaitingLimit) {
  ReadSlots slots(2, 1);
  auto a = slots.acquire(Clock::now());
  auto b = slots.acquire(Clock::now());
  ASSERT_TRUE(a && b);

  // All held: a waiter gives up at its deadline.
  const auto t0 = Clock::now();
  EXPECT_FALSE(slots.acquire(t0 + 50ms));
  EXPECT_GE(Clock::now() - t0, 50ms);

  // One waits; a second waiter finds the line full and is refused at once.
  auto waiter = std::async(std::launch::async, [&] { return slots.acquire(Clock::now() + 10s).has_value(); });
  std::this_thread::sleep_for(50ms);
  const auto t1 = Clock::now();
  EXPECT_FALSE(slots.acquire(Clock::now() + 10s));
  EXPECT_LT(Clock::now() - t1, 1s);

  // A slot given back goes to the waiter, and comes back when it is done.
  a.reset();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(slots.acquire(Clock::now()));
}

}  // namespace
}  // namespace lpa
