// A blocking call (the resolver, the client library's cancel) that must not
// hold its caller past a context: it runs on a thread of a pool, and the
// caller waits for its result only until the context ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_pool.h"

namespace lpa::lumrin {

// The result of `call`, run on `pool`; the pool's error when no thread
// takes it; "context deadline exceeded" or "context canceled" when `ctx`
// ends first. A call given up on goes on to its end on its thread, and its
// result is dropped.
template <class T>
Result<T> callWithin(ThreadPool& pool, const Context& ctx, std::function<T()> call) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool cancelled = false;
  };
  auto slot = std::make_shared<Slot>();
  Status started = pool.submit([slot, call = std::move(call)] {
    T v = call();
    {
      std::lock_guard lk(slot->mu);
      slot->value.emplace(std::move(v));
    }
    slot->cv.notify_all();
  });
  if (!started) return started.error();
  auto reg = ctx.onCancel([slot] {
    {
      std::lock_guard lk(slot->mu);
      slot->cancelled = true;
    }
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  auto ready = [&] { return slot->value.has_value() || slot->cancelled; };
  const Deadline deadline = ctx.deadline();
  if (deadline == Deadline::max()) {
    slot->cv.wait(lk, ready);
  } else if (!slot->cv.wait_until(lk, deadline, ready)) {
    return Error(kDeadlineExceeded);
  }
  if (!slot->value) return Error(kContextCanceled);
  return std::move(*slot->value);
}

}  // namespace lpa::lumrin
