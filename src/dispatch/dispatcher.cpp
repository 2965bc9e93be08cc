#include "dispatch/dispatcher.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "lumrin/cancel.h"

namespace lpa::dispatch {

namespace {

// One attempt's outcome slot. The attempt posts exactly once; the
// dispatching thread may have stopped waiting by then, in which case the
// outcome is dropped with the last reference.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<LumrinResult>> outcome;
  bool woken = false;  // the caller's context was cancelled

  void post(Result<LumrinResult> r) {
    {
      std::lock_guard lk(mu);
      outcome.emplace(std::move(r));
    }
    cv.notify_all();
  }
  void wake() {
    {
      std::lock_guard lk(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

// Attempts run on threads that are kept for a while after their attempt,
// so that an attempt costs a hand-over rather than a thread start. An
// attempt never waits behind another: it gets an idle or new thread at once,
// or fails at once. The bound covers every dispatch the HTTP workers can
// have in progress, plus attempts that are winding down after their request
// stopped waiting.
constexpr size_t kMaxAttemptThreads = 2048;

ThreadPool& attemptPool() {
  // Never destroyed: attempts may still be winding down at exit.
  static ThreadPool* const pool = new ThreadPool(
      {.maxThreads = kMaxAttemptThreads, .idleTime = std::chrono::seconds(30), .maxQueued = 0, .name = "db-attempt"});
  return *pool;
}

// How long a dispatch whose deadline passed (or whose caller gave up) waits
// for the running attempt to end: long enough for the cancel request that
// closing its connection sends.
constexpr auto kSettleLimit = lumrin::kCancelLimit + std::chrono::seconds(1);

// Cancels the attempt context when the dispatch returns, whichever way.
struct CancelOnExit {
  const Context& ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

}  // namespace

std::string failoverText(const std::vector<Error>& attempts) {
  if (attempts.empty()) return {};
  std::string s = attempts.back().message;
  if (attempts.size() >= 2) {
    s += " (previously: ";
    for (size_t i = 0; i + 1 < attempts.size(); ++i) {
      if (i) s += "; ";
      s += attempts[i].message;
    }
    s += ")";
  }
  return s;
}

std::string_view outcomeName(AttemptOutcome o) {
  switch (o) {
    case AttemptOutcome::ok:
      return "ok";
    case AttemptOutcome::timeout:
      return "timeout";
    case AttemptOutcome::error:
      break;
  }
  return "error";
}

AttemptOutcome classify(const Result<LumrinResult>& r) {
  if (r.isOk()) return AttemptOutcome::ok;
  return r.error().message.find(kDeadlineExceeded) != std::string::npos ? AttemptOutcome::timeout
                                                                        : AttemptOutcome::error;
}

size_t chooseEndpoint(uint64_t pick, const std::vector<bool>& tried) {
  const size_t n = tried.size();
  const size_t at = static_cast<size_t>(pick % n);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (at + k) % n;
    if (!tried[i]) return i;
  }
  return at;  // every endpoint tried: the counter's choice
}

Dispatcher::Dispatcher(std::vector<EndpointOperation> endpoints, int attemptLimit, Clock::duration deadline,
                       DispatchOptions options)
    : state_(std::make_shared<State>()) {
  state_->endpoints = std::move(endpoints);
  state_->options = std::move(options);
  state_->options.names.resize(state_->endpoints.size());
  for (size_t i = 0; i < state_->endpoints.size(); ++i) {
    if (state_->options.names[i].empty()) state_->options.names[i] = "endpoint " + std::to_string(i);
  }
  state_->attemptLimit = attemptLimit;
  state_->deadline = deadline;
}

Result<LumrinResult> Dispatcher::runAttempt(const State& state, size_t index, const Context& actx,
                                            const LumrinRequest& req) noexcept {
  Result<LumrinResult> r = Error("endpoint operation failed");
  try {
    r = state.endpoints[index](actx, req);
  } catch (const std::exception& e) {
    r = Error(std::string("endpoint operation failed: ") + e.what());
  } catch (...) {
  }
  if (const auto& obs = state.options.observer) obs->attemptEnded(index, classify(r));
  return r;
}

std::optional<Result<LumrinResult>> Dispatcher::attemptOnPool(size_t index, const Context& actx,
                                                              const LumrinRequest& req) const {
  auto box = std::make_shared<Mailbox>();
  // Wakes the wait below when the context is cancelled; deadlines are
  // covered by the timed wait itself.
  auto reg = actx.onCancel([box] { box->wake(); });
  auto run = [state = state_, index, box, actx, request = req]() noexcept {
    box->post(runAttempt(*state, index, actx, request));
  };
  ThreadPool& pool = state_->options.attemptPool ? *state_->options.attemptPool : attemptPool();
  if (auto st = pool.submit(std::move(run)); !st) {
    if (const auto& obs = state_->options.observer) obs->attemptEnded(index, AttemptOutcome::error);
    return wrap("cannot start attempt", st.error());
  }

  std::unique_lock lk(box->mu);
  const Deadline until = actx.deadline();
  auto ready = [&] { return box->outcome.has_value() || box->woken; };
  if (until == Deadline::max()) {
    box->cv.wait(lk, ready);
  } else {
    box->cv.wait_until(lk, until, ready);
  }
  if (!box->outcome && actx.done()) {
    // The attempt's context has ended with this one: it is cancelling
    // its database work. Give it a moment to finish, so that its query
    // is cancelled on the server before the request is answered.
    box->cv.wait_for(lk, kSettleLimit, [&] { return box->outcome.has_value(); });
    if (box->outcome && box->outcome->isOk()) return std::move(box->outcome);
    return std::nullopt;
  }
  return std::move(box->outcome);
}

Result<LumrinResult> Dispatcher::operator()(const Context& ctx, const LumrinRequest& req) const {
  const Context attemptCtx = ctx.withTimeout(state_->deadline);
  CancelOnExit cancelOnExit{attemptCtx};
  std::vector<Error> errors;
  const size_t count = state_->endpoints.size();
  std::vector<bool> tried(count, false);

  for (int attempt = 1;; ++attempt) {
    std::optional<Result<LumrinResult>> got;
    size_t index = 0;
    if (count == 0) {
      got = Error(kNoEndpoints);
    } else {
      index = chooseEndpoint(state_->counter.fetch_add(1, std::memory_order_relaxed), tried);
      tried[index] = true;
      if (state_->options.inlineAttempts) {
        got = runAttempt(*state_, index, attemptCtx, req);
      } else {
        got = attemptOnPool(index, attemptCtx, req);
      }
    }
    // A success that is ready counts even when the context ended at the same
    // moment (the rows are stored); a failure then is the context's doing.
    if (got && got->isOk()) return std::move(*got).value();
    if (auto e = attemptCtx.err()) return *e;
    if (!got) return Error(kDeadlineExceeded);
    errors.push_back(got->error());
    if (attempt >= state_->attemptLimit) {
      // The SQLSTATE of the final attempt, and only that one, travels on:
      // it is what the request's last try met. A data exception there
      // means the rows themselves cannot be stored, whatever an earlier
      // endpoint said (one that was down must not turn it into a retry);
      // a passing failure there (an endpoint down, a time-out) leaves the
      // request retryable even when an earlier endpoint rejected the data,
      // since nothing is dropped on one endpoint's word alone.
      return Error(failoverText(errors), errors.back().sqlstate);
    }
    if (count > 0) {
      logger().warn(
          "Endpoint attempt failed, trying the next endpoint",
          {{"endpoint", state_->options.names[index]}, {"attempt", std::to_string(attempt)}, {"err", errors.back()}});
    }
  }
}

}  // namespace lpa::dispatch
