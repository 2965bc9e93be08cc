#include "app/alloc_tuning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace lpa {
namespace {

using namespace std::chrono_literals;

// The trimmer's thread ends with it, also while it waits for work that
// never pauses; after stop() no activity is looked at any more, so the
// objects it looked at may go.
TEST(HeapTrimmer, EndsWhileWorkGoesOnAndLooksAtNothingAfterStop) {
  auto activity = std::make_shared<std::atomic<uint64_t>>(0);
  auto looks = std::make_shared<std::atomic<int>>(0);
  auto busy = [activity, looks] {
    looks->fetch_add(1);
    return activity->fetch_add(1);  // never the same twice: no pause
  };
  {
    HeapTrimmer trimmer;
    trimmer.request(busy);
    while (looks->load() < 2) std::this_thread::sleep_for(1ms);
  }  // joins the thread, which is waiting for the work to pause

  HeapTrimmer stopped;
  stopped.stop();
  const int before = looks->load();
  stopped.request(busy);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(looks->load(), before);
}

}  // namespace
}  // namespace lpa
