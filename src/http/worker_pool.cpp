/*
 * Runs submitted tasks on detached threads that share one mutex-guarded State. Submitting queues a
 * task, then wakes an idle worker or starts a new one; workers take tasks in order and end after
 * an idle spell or, once stopping is set, when the queue is empty. Each thread holds its own
 * reference to the State, so it may outlive the pool object.
 */
#include "http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "http/diagnostics.h"

namespace lpa::http {

struct WorkerPool::State {
  size_t maxThreads;
  std::chrono::milliseconds idleTime;
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<std::function<void()>> tasks;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    // The queue is looked at before the stop flag, so tasks already queued still run during a
    // shutdown.
    if (!s->tasks.empty()) {
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before the thread waits again
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    // The result is the predicate's value, even at the time-out: a task that arrives just then is
    // still taken instead of the thread ending.
    bool woken = s->work.wait_for(lock, s->idleTime, [&] { return !s->tasks.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;  // idle for long enough: this thread ends
  }
  // Detached threads cannot be joined, so this count is what join() waits on.
  if (--s->threads == 0) s->ended.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTime) : s_(std::make_shared<State>()) {
  s_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  s_->idleTime = idleTime;
}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->tasks.push_back(std::move(task));
  // A notified worker stays counted as idle until it has the lock again, so the queue length is
  // compared, not just idle > 0. With one idle worker, two quick submits give 1 <= 1, a wake-up,
  // then 2 > 1, a new thread.
  if (s_->tasks.size() <= s_->idle) {
    lock.unlock();  // the woken worker need not wait for this lock
    s_->work.notify_one();
    return;
  }
  if (s_->threads >= s_->maxThreads) return;  // waits for a busy worker
  // Counted before the thread exists, under the lock, so that neither the maximum nor join()
  // misses a thread still starting.
  ++s_->threads;
  try {
    std::thread([s = s_] { workerLoop(s); }).detach();
  } catch (const std::system_error& e) {
    --s_->threads;
    lock.unlock();
    writeDiagnostic(std::string("cannot start worker thread: ") + e.what());
  }
}

void WorkerPool::join() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
  s_->ended.wait(lock, [&] { return s_->threads == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->threads;
}

}  // namespace lpa::http
