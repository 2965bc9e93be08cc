// The elastic thread pool: growing with the work, queueing at the maximum,
// shrinking when idle, refusing at once what no thread will serve, and never
// losing a task it accepted.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace lpa {
namespace {

using namespace std::chrono_literals;

// Tasks that block until opened; counts how many are inside.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lk(mu_);
      ++inside_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      --inside_;
      ++done_;
      cv_.notify_all();
    };
  }
  bool waitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return inside_ == n; });
  }
  bool waitDone(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return done_ == n; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, done_ = 0;
  bool open_ = false;
};

using testing::eventually;

TEST(ThreadPool, GrowsPerTaskUpToTheMaximumThenQueues) {
  Gate gate;
  ThreadPool pool({.maxThreads = 3, .idleTime = 10s, .name = "grow"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(gate.task()));
  ASSERT_TRUE(gate.waitInside(3));
  EXPECT_FALSE(pool.saturated());  // every thread busy, but nothing waits
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit(gate.task()));
  // Three run at once, each on its own thread; two wait for one of them.
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_TRUE(pool.saturated());
  gate.open();
  ASSERT_TRUE(gate.waitDone(5));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_FALSE(pool.saturated());
}

TEST(ThreadPool, IdleThreadIsReusedAndEndsAfterItsIdleTime) {
  // The idle time is long beside the loop's steps, so that a loaded machine
  // cannot end the idle thread before the next task reaches it.
  ThreadPool pool({.maxThreads = 8, .idleTime = 1s, .name = "shrink"});
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran == i + 1 && pool.idleThreads() == 1; }));
    // One task at a time: the idle thread takes the next, none is added.
    EXPECT_EQ(pool.threads(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // Empty again, the pool grows anew.
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 21; }));
}

TEST(ThreadPool, TaskThatCannotGetAThreadIsRefusedAtOnce) {
  struct Case {
    const char* what;
    ThreadPoolSettings settings;
    int busy;  // tasks that hold the pool's threads or queue places first
    const char* error;
  };
  // A stack no address space can hold: starting the thread fails.
  constexpr size_t kImpossibleStack = size_t{1} << 62;
  Case cases[] = {
      {"thread start fails",
       {.maxThreads = 4, .stackSize = kImpossibleStack, .name = "nostack"},
       0,
       "nostack: cannot start a thread: "},
      {"bounded queue full",
       {.maxThreads = 1, .maxQueued = 2, .name = "bounded"},
       3,
       "bounded: all 1 threads busy and 2 tasks queued"},
      {"no queue, all busy",
       {.maxThreads = 2, .maxQueued = 0, .name = "direct"},
       2,
       "direct: all 2 threads busy and 0 tasks queued"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    ThreadPool pool(c.settings);
    int running = std::min<int>(c.busy, static_cast<int>(c.settings.maxThreads));
    for (int i = 0; i < c.busy; ++i) {
      ASSERT_TRUE(pool.submit(gate.task()));
      if (i + 1 == running) {
        ASSERT_TRUE(gate.waitInside(running));
      }
    }
    std::atomic<bool> ran{false};
    auto refused = pool.submit([&] { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind(c.error, 0), 0u) << refused.error().message;
    // Nothing of the refused task stays behind: the accepted ones all run,
    // and it never does.
    EXPECT_EQ(pool.queued(), static_cast<size_t>(c.busy - running));
    gate.open();
    ASSERT_TRUE(gate.waitDone(c.busy));
    pool.join();
    EXPECT_FALSE(ran);
  }
}

TEST(ThreadPool, NoAcceptedTaskIsLost) {
  // Threads end after 1 ms idle while producers keep submitting, so tasks
  // meet threads that start, hand over and end at the same time.
  ThreadPool pool({.maxThreads = 4, .idleTime = 1ms, .name = "churn"});
  std::atomic<int> ran{0};
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(pool.submit([&] { ++ran; }));
        if (i % 64 == p) std::this_thread::sleep_for(2ms);  // let threads go idle and end
      }
    });
  }
  for (auto& t : producers) t.join();
  pool.join();
  EXPECT_EQ(ran, kProducers * kEach);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.submit([] {}));  // stopped
}

TEST(ThreadPool, JoinRunsWhatIsQueuedAndThrowingTaskSparesTheThread) {
  ThreadPool pool({.maxThreads = 1, .name = "drain"});
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("task failed"); }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  }
  pool.join();
  EXPECT_EQ(ran, 10);
}

TEST(ThreadPool, DestroyedFromItsOwnTaskWithoutWaitingForItself) {
  auto pool = std::make_unique<ThreadPool>(ThreadPoolSettings{.maxThreads = 2, .name = "self"});
  std::atomic<bool> destroyed{false};
  ThreadPool* raw = pool.get();
  ASSERT_TRUE(raw->submit([&, p = pool.release()] {
    delete p;  // must not wait for this very thread
    destroyed = true;
  }));
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
}

// Each thread's state: made once as the thread starts, handed to every
// task of that thread and to no other thread, freed when the thread ends;
// plain tasks run beside them, and a pool without a factory hands null.
TEST(ThreadPool, EachThreadKeepsItsOwnStateAcrossItsTasks) {
  struct Counted : WorkerState {
    explicit Counted(std::atomic<int>& count) : live(count) { ++live; }
    ~Counted() override { --live; }
    std::atomic<int>& live;
    std::thread::id owner = std::this_thread::get_id();
    int tasks = 0;
  };
  std::atomic<int> live{0};
  Gate gate;
  std::mutex mu;
  struct Seen {
    const WorkerState* state;
    std::thread::id owner, ranOn;
    int tasks;
  };
  std::vector<Seen> seen;
  ThreadPool pool({.maxThreads = 3,
                   .idleTime = 1s,
                   .workerState = [&] { return std::make_unique<Counted>(live); },
                   .name = "state"});
  auto record = [&](WorkerState* state) {
    auto* c = dynamic_cast<Counted*>(state);
    ASSERT_NE(c, nullptr);
    ++c->tasks;
    std::lock_guard lk(mu);
    seen.push_back({c, c->owner, std::this_thread::get_id(), c->tasks});
  };
  // Three threads held at once, then many tasks over them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&, t = gate.task()](WorkerState* state) {
      record(state);
      t();
    }));
  }
  ASSERT_TRUE(gate.waitInside(3));
  gate.open();
  ASSERT_TRUE(gate.waitDone(3));
  std::atomic<int> plain{0};
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.submit(record));
    ASSERT_TRUE(pool.submit([&] { ++plain; }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 33 && plain == 30;
  }));
  EXPECT_EQ(live, 3);
  int most = 0;
  std::vector<const WorkerState*> states;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.owner, s.ranOn);  // only ever its own thread's
    most = std::max(most, s.tasks);
    if (std::find(states.begin(), states.end(), s.state) == states.end()) states.push_back(s.state);
  }
  EXPECT_EQ(states.size(), 3u);  // one per thread
  EXPECT_GT(most, 1);            // kept from one task to the next
  // The threads end when idle, and their states with them.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0 && live == 0; }));

  ThreadPool none({.maxThreads = 1, .name = "nostate"});
  std::atomic<bool> gotNull{false};
  ASSERT_TRUE(none.submit([&](WorkerState* state) { gotNull = state == nullptr; }));
  none.join();
  EXPECT_TRUE(gotNull);
}

// The exit hook runs on every thread of the pool, on that thread, and
// before the thread stops counting: join() and threads() == 0 come after
// it. The hook lingers, so that one run after the count would be seen.
TEST(ThreadPool, EveryThreadRunsTheExitHookOnItselfBeforeItStopsCounting) {
  std::mutex mu;
  std::set<std::thread::id> worked, hooked;
  auto hook = [&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(mu);
    hooked.insert(std::this_thread::get_id());
  };
  auto noted = [&](std::function<void()> task) {
    return [&, task] {
      {
        std::lock_guard lk(mu);
        worked.insert(std::this_thread::get_id());
      }
      task();
    };
  };
  {
    SCOPED_TRACE("ended by join()");
    Gate gate;
    ThreadPool pool({.maxThreads = 3, .idleTime = 10s, .name = "exit-join", .atThreadExit = hook});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(noted(gate.task())));
    ASSERT_TRUE(gate.waitInside(3));
    gate.open();
    pool.join();
    std::lock_guard lk(mu);
    EXPECT_EQ(worked.size(), 3u);
    EXPECT_EQ(hooked, worked);
  }
  worked.clear();
  hooked.clear();
  {
    SCOPED_TRACE("ended idle");
    ThreadPool pool({.maxThreads = 3, .idleTime = 100ms, .name = "exit-idle", .atThreadExit = hook});
    ASSERT_TRUE(pool.submit(noted([] {})));
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
    std::lock_guard lk(mu);
    EXPECT_EQ(worked.size(), 1u);
    EXPECT_EQ(hooked, worked);
  }
}

}  // namespace
}  // namespace lpa
