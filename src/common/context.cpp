/*
 * Keeps contexts as a tree of shared states: a child holds its parent strongly and the parent its
 * children weakly, so an unused child can go while the parent lives on. Cancelling marks a state
 * once, wakes its waiters and descriptor, runs its callbacks, then goes down to the children.
 * Deadlines start no timer; they are fixed when a child is made and compared with the clock on
 * each query or wait.
 */
#include "common/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace lpa {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Deadline deadline = Deadline::max();  // effective: min of own and parent's
  std::shared_ptr<State> parent;        // keeps the parent's fd and state alive
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallback = 0;
  int fd = -1;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void cancel() {
    std::vector<std::shared_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      // Strong references keep the children alive after mu is let go. Callbacks run outside mu
      // because one may drop its Registration, which locks mu again.
      for (auto& w : children)
        if (auto c = w.lock()) kids.push_back(std::move(c));
      children.clear();
      fns.swap(callbacks);
      if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    for (auto& c : kids) c->cancel();
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(Deadline deadline) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = std::min(deadline, s_->deadline);
  bool parentCancelled;
  {
    // The check and the registration share one lock hold, so a concurrent cancel() of the parent
    // either finds the child in the list or is seen here.
    std::lock_guard lk(s_->mu);
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      // Keeps the list from growing when a long-lived parent has many short-lived children.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parentCancelled) child->cancel();
  return Context(std::move(child));
}

Context Context::withTimeout(Clock::duration timeout) const {
  auto now = Clock::now();
  // Compares against the room left, since adding a huge timeout to now would overflow.
  Deadline d = (timeout >= Deadline::max() - now) ? Deadline::max() : now + timeout;
  return withDeadline(d);
}

Context Context::withCancel() const { return withDeadline(Deadline::max()); }

void Context::cancel() const { s_->cancel(); }

Deadline Context::deadline() const { return s_->deadline; }

Clock::duration Context::remaining() const {
  if (s_->deadline == Deadline::max()) return std::chrono::hours(24 * 365);
  auto now = Clock::now();
  return s_->deadline > now ? s_->deadline - now : Clock::duration::zero();
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  {
    std::lock_guard lk(s_->mu);
    // Tested before the deadline, so a context that is both cancelled and late reports the
    // cancellation.
    if (s_->cancelled) return Error(kContextCanceled);
  }
  if (s_->deadline != Deadline::max() && Clock::now() >= s_->deadline) return Error(kDeadlineExceeded);
  return std::nullopt;
}

int Context::cancelFd() const {
  std::lock_guard lk(s_->mu);
  if (s_->fd < 0) {
    // Starts at 1 when already cancelled, because cancel() ran before there was a descriptor to
    // write to.
    s_->fd = ::eventfd(s_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->fd;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      id = s_->nextCallback++;
      s_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> w = s_;
      // The deleter runs even for a null pointer, once the last copy of the handle goes. Once
      // cancel() has taken the callbacks, the erase finds nothing and fn still runs.
      return std::shared_ptr<void>(nullptr, [w, id](void*) {
        if (auto s = w.lock()) {
          std::lock_guard lk2(s->mu);
          s->callbacks.erase(id);
        }
      });
    }
  }
  fn();
  return nullptr;
}

void Context::wait() const { waitUntil(Deadline::max()); }

bool Context::waitUntil(Deadline until) const {
  std::unique_lock lk(s_->mu);
  Deadline limit = std::min(until, s_->deadline);
  while (!s_->cancelled) {
    if (limit == Deadline::max()) {
      s_->cv.wait(lk);
    } else if (s_->cv.wait_until(lk, limit) == std::cv_status::timeout) {
      break;
    }
  }
  if (s_->cancelled) return true;
  // Running out of time at `until` alone gives false: with `until` 2 s away and the deadline 5 s
  // away, the wait ends after 2 s and the context is not done.
  return s_->deadline != Deadline::max() && Clock::now() >= s_->deadline;
}

}  // namespace lpa
