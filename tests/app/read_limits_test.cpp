// The read slots (how many reads run at once, how many may wait, and for
// how long) and the allowance of each read against the limits of one read
// and the memory budget of all reads.
#include "app/read_limits.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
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

// Half the processors, within the floor and the ceiling.
TEST(ReadSlots, HalfTheProcessorsRunReads) {
  const std::pair<size_t, size_t> cases[] = {{0, 4}, {1, 4}, {2, 4}, {9, 4}, {10, 5}, {15, 7}, {32, 16}, {128, 16}};
  for (auto [processors, reads] : cases) EXPECT_EQ(concurrentReads(processors), reads) << processors;
}

TEST(ReadAllowance, LimitsOfOneReadAndOfAllReads) {
  ByteBudget readMemory(kReadMemoryBudget);
  auto start = [&readMemory] {
    auto a = ReadAllowance::start(readMemory, ReadLimits{}, 1000);
    EXPECT_TRUE(a.isOk());
    return a ? *a : nullptr;
  };
  struct Case {
    ReadVolume v;
    std::string text;
  };
  const Case tooMuch[] = {
      {{kMaxReadSamples + 1, 1, 10},
       "exceeded sample limit (20000000): one read may return no more samples; narrow its time range or matchers"},
      {{1, 3'000'000, 0},
       "exceeded read memory limit (2048 MiB): 1 samples in 3000000 series so far; narrow the read's time range or "
       "matchers"},
  };
  for (const auto& c : tooMuch) {
    auto a = start();
    ASSERT_FALSE(a->admit({kMaxReadSamples / 2, 10, 100}));
    auto refusal = a->admit(c.v);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text, c.text);
    EXPECT_EQ(refusal->status, 400);
    // Refused for good: a later call is refused the same way.
    auto again = a->admit({});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, c.text);
  }
  EXPECT_EQ(readMemory.inUse(), 0u);

  // Two large reads within their own limit but not together: the second
  // waits for room, then is told to come back; once the first is done, it
  // fits.
  const ReadVolume large{14'000'000, 1, 10};  // some 1.9 GiB
  auto first = start();
  ASSERT_FALSE(first->admit(large));
  auto second = start();
  const auto t0 = Clock::now();
  auto refusal = second->admit(large);
  ASSERT_TRUE(refusal);
  EXPECT_GE(Clock::now() - t0, kReadMemoryWait);
  EXPECT_EQ(refusal->text, "too many read requests in progress: no room for this one now; retry later");
  EXPECT_EQ(refusal->status, 503);
  EXPECT_FALSE(first->admit(large));
  first.reset();
  auto third = start();
  EXPECT_FALSE(third->admit(large));
  third.reset();
  second.reset();
  EXPECT_EQ(readMemory.inUse(), 0u);
}

}  // namespace
}  // namespace lpa
