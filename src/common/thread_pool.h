// An elastic thread pool for tasks that may block (on the database, a
// resolver, a connect): it grows on demand, one thread per task in progress
// up to a maximum, and a thread that stays idle for a while ends, giving its
// stack back. Threads grow with the work in progress, never with the callers
// that wait for it.
//
// A task is either taken or refused at once: submit() returns an error when
// the task can get no thread (one cannot be started, or every thread is
// busy and the queue is full), so no task ever waits in a queue that no
// thread will serve.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "common/error.h"

namespace lpa {

// What one thread of a pool keeps for the tasks it runs, one after the
// other (buffers reused from task to task): made by the pool's factory when
// the thread starts, touched only by that thread, and freed when it ends.
class WorkerState {
 public:
  virtual ~WorkerState() = default;
};

struct ThreadPoolSettings {
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // Threads running at most; beyond it tasks queue for a busy thread.
  size_t maxThreads = 64;
  // A thread idle this long ends.
  std::chrono::milliseconds idleTime{10'000};
  // Tasks that may wait for a busy thread when all maxThreads run; past it a
  // task is refused. 0: a task runs at once on an idle or new thread or is
  // refused, never queued.
  size_t maxQueued = kUnbounded;
  // Makes the state of each thread as it starts (see WorkerState); none:
  // the tasks that take one are handed null.
  std::function<std::unique_ptr<WorkerState>()> workerState = nullptr;
  // Stack size of each thread in bytes; 0 keeps the system's default.
  size_t stackSize = 0;
  // Names the threads (the first 15 bytes) and the pool in error texts.
  std::string name = "pool";
  // Runs on each thread as its last work, under the pool's lock and before
  // join() may return: frees what the tasks left in a library's per-thread
  // state (freed after the process has begun to exit, it is not freed at
  // all). Must not throw or use the pool.
  std::function<void()> atThreadExit = nullptr;
};

class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolSettings settings);
  // Stops taking tasks and waits for the queued and running ones (join()),
  // unless called from one of the pool's own threads: then the remaining
  // tasks still run, and the last thread frees the pool's state.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on a thread of the pool, queued behind busy threads when the
  // pool is at its maximum. An error (the task is dropped unrun, nothing of
  // it kept) when no thread can be started for it, the queue is full, or the
  // pool has stopped. A task must not throw; one that does ends with its
  // exception dropped and the thread goes on.
  Status submit(std::function<void()> task);
  // The same for a task that uses the state of the thread running it (null
  // when the pool makes none).
  Status submit(std::function<void(WorkerState*)> task);

  // Stops taking tasks, runs what is queued, then waits until every thread
  // has ended. Must not be called from one of the pool's threads.
  void join();

  // Threads alive right now, busy or idle; the idle ones among them.
  size_t threads() const;
  size_t idleThreads() const;
  // Tasks waiting for a thread; cheap, without the lock.
  size_t queued() const;
  // True when tasks wait because every thread the pool may have is busy (a
  // task queued for a thread being woken or started does not count); cheap,
  // without the lock.
  bool saturated() const;

  struct State;

 private:
  // Queues one of the two kinds (the other empty).
  Status push(std::function<void()>&& plain, std::function<void(WorkerState*)>&& withState);
  std::shared_ptr<State> s_;
};

}  // namespace lpa
