#include "common/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace lpa {

struct ThreadPool::State {
  // A queued task: one of the two kinds.
  struct Task {
    std::function<void()> plain;
    std::function<void(WorkerState*)> withState;
  };

  ThreadPoolSettings settings;
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<Task> tasks;
  // tasks.size(), written under the lock, read without it.
  std::atomic<size_t> waiting{0};
  size_t threads = 0;
  // threads, written under the lock, read without it.
  std::atomic<size_t> live{0};
  size_t idle = 0;
  bool stopping = false;
};

namespace {

// The pool whose thread this is, so that the destructor can tell it runs on
// one of them.
thread_local const ThreadPool::State* tOwnPool = nullptr;

void runTask(ThreadPool::State::Task& task, WorkerState* state) {
  try {
    if (task.plain) {
      task.plain();
    } else {
      task.withState(state);
    }
  } catch (...) {
    // A task must not throw; if one does, its thread still serves the rest.
  }
  // What the task held goes before the thread waits again.
  task.plain = nullptr;
  task.withState = nullptr;
}

void workerLoop(const std::shared_ptr<ThreadPool::State>& s) {
  tOwnPool = s.get();
  std::unique_ptr<WorkerState> state;
  if (s->settings.workerState) {
    try {
      state = s->settings.workerState();
    } catch (...) {
      // No state: its tasks are handed null.
    }
  }
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (!s->tasks.empty()) {
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      s->waiting.store(s->tasks.size(), std::memory_order_relaxed);
      lock.unlock();
      runTask(task, state.get());
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woken = s->work.wait_for(lock, s->settings.idleTime, [&] { return !s->tasks.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;  // idle for long enough: this thread ends
  }
  state.reset();  // the thread's own state goes before it counts out
  if (s->settings.atThreadExit) s->settings.atThreadExit();
  s->live.store(--s->threads, std::memory_order_relaxed);
  if (s->threads == 0) s->ended.notify_all();
}

void* threadMain(void* arg) {
  std::unique_ptr<std::shared_ptr<ThreadPool::State>> s(static_cast<std::shared_ptr<ThreadPool::State>*>(arg));
  workerLoop(*s);
  return nullptr;
}

// Starts one detached thread of the pool; 0 or the pthread error number.
int startThread(const std::shared_ptr<ThreadPool::State>& s) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && s->settings.stackSize != 0) rc = pthread_attr_setstacksize(&attr, s->settings.stackSize);
  if (rc == 0) {
    auto* arg = new std::shared_ptr<ThreadPool::State>(s);
    pthread_t id;
    rc = pthread_create(&id, &attr, threadMain, arg);
    if (rc != 0) {
      delete arg;
    } else if (!s->settings.name.empty()) {
      (void)pthread_setname_np(id, s->settings.name.substr(0, 15).c_str());
    }
  }
  pthread_attr_destroy(&attr);
  return rc;
}

std::string errnoText(int rc) {
  char buf[128];
  // The GNU strerror_r returns the text, in `buf` or a static string.
  return strerror_r(rc, buf, sizeof buf);
}

}  // namespace

ThreadPool::ThreadPool(ThreadPoolSettings settings) : s_(std::make_shared<State>()) {
  s_->settings = std::move(settings);
  if (s_->settings.maxThreads == 0) s_->settings.maxThreads = 1;
}

ThreadPool::~ThreadPool() {
  if (tOwnPool == s_.get()) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopping = true;
    s_->work.notify_all();
    return;
  }
  join();
}

Status ThreadPool::submit(std::function<void()> task) { return push(std::move(task), nullptr); }

Status ThreadPool::submit(std::function<void(WorkerState*)> task) { return push(nullptr, std::move(task)); }

Status ThreadPool::push(std::function<void()>&& plain, std::function<void(WorkerState*)>&& withState) {
  State& s = *s_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.stopping) return Error(s.settings.name + ": stopped");
  s.tasks.push_back(State::Task{.plain = std::move(plain), .withState = std::move(withState)});
  s.waiting.store(s.tasks.size(), std::memory_order_relaxed);
  if (s.tasks.size() <= s.idle) {
    lock.unlock();  // the woken thread need not wait for this lock
    s.work.notify_one();
    return Status::ok();
  }
  if (s.threads >= s.settings.maxThreads) {
    // Every thread is busy: the task waits for one, within the queue bound.
    if (s.tasks.size() - s.idle <= s.settings.maxQueued) return Status::ok();
    s.tasks.pop_back();
    s.waiting.store(s.tasks.size(), std::memory_order_relaxed);
    return Error(s.settings.name + ": all " + std::to_string(s.threads) + " threads busy and " +
                 std::to_string(s.tasks.size() - s.idle) + " tasks queued");
  }
  s.live.store(++s.threads, std::memory_order_relaxed);
  if (int rc = startThread(s_); rc != 0) {
    s.live.store(--s.threads, std::memory_order_relaxed);
    // Under the lock since it was queued: no thread has taken it.
    s.tasks.pop_back();
    s.waiting.store(s.tasks.size(), std::memory_order_relaxed);
    return Error(s.settings.name + ": cannot start a thread: " + errnoText(rc));
  }
  return Status::ok();
}

void ThreadPool::join() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
  s_->ended.wait(lock, [&] { return s_->threads == 0; });
}

size_t ThreadPool::threads() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->threads;
}

size_t ThreadPool::idleThreads() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->idle;
}

size_t ThreadPool::queued() const { return s_->waiting.load(std::memory_order_relaxed); }

bool ThreadPool::saturated() const {
  return s_->waiting.load(std::memory_order_relaxed) > 0 &&
         s_->live.load(std::memory_order_relaxed) >= s_->settings.maxThreads;
}

}  // namespace lpa
