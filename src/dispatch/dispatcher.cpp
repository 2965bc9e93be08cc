#include "dispatch/dispatcher.h"

#include <exception>

#include "common/log.h"

namespace lpa::dispatch {

namespace {

// Cancels the attempt context when the dispatch returns, whichever way.
struct CancelOnExit {
  const Context& ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

// Whether a successful attempt ended in the request's own refusal.
bool refused(const WriteOutcome&) { return false; }
bool refused(const ReadOutcome& o) { return o.refusal.has_value(); }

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

AttemptOutcome classify(const Error& e) {
  return e.message.find(kDeadlineExceeded) != std::string::npos ? AttemptOutcome::timeout : AttemptOutcome::error;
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

Dispatcher::Dispatcher(std::vector<std::shared_ptr<const Database>> endpoints, int attemptLimit,
                       Clock::duration deadline, DispatchOptions options)
    : endpoints_(std::move(endpoints)), options_(std::move(options)), attemptLimit_(attemptLimit), deadline_(deadline) {
  options_.names.resize(endpoints_.size());
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    if (options_.names[i].empty()) options_.names[i] = "endpoint " + std::to_string(i);
  }
}

Result<WriteOutcome> Dispatcher::write(const Context& ctx, const LumrinWriteRequest& batch) const {
  return dispatch<WriteOutcome>(
      ctx, [&batch](const Database& endpoint, const Context& actx) { return endpoint.write(actx, batch); });
}

Result<ReadOutcome> Dispatcher::read(const Context& ctx, const LumrinReadRequest& query) const {
  return dispatch<ReadOutcome>(
      ctx, [&query](const Database& endpoint, const Context& actx) { return endpoint.read(actx, query); });
}

template <class Outcome, class Call>
Result<Outcome> Dispatcher::attempt(size_t index, const Context& actx, const Call& call) const noexcept {
  Result<Outcome> r = Error("endpoint operation failed");
  try {
    r = call(*endpoints_[index], actx);
  } catch (const std::exception& e) {
    r = Error(std::string("endpoint operation failed: ") + e.what());
  } catch (...) {
  }
  if (const auto& obs = options_.observer) {
    if (!r) {
      obs->attemptEnded(index, classify(r.error()));
    } else if (!refused(*r)) {
      obs->attemptEnded(index, AttemptOutcome::ok);
    }
  }
  return r;
}

template <class Outcome, class Call>
Result<Outcome> Dispatcher::dispatch(const Context& ctx, const Call& call) const {
  const Context attemptCtx = ctx.withTimeout(deadline_);
  CancelOnExit cancelOnExit{attemptCtx};
  std::vector<Error> errors;
  const size_t count = endpoints_.size();
  std::vector<bool> tried(count, false);

  for (int n = 1;; ++n) {
    Result<Outcome> got = Error(kNoEndpoints);
    size_t index = 0;
    if (count > 0) {
      index = chooseEndpoint(counter_.fetch_add(1, std::memory_order_relaxed), tried);
      tried[index] = true;
      got = attempt<Outcome>(index, attemptCtx, call);
    }
    // A success (or a read's refusal) counts even when the context ended at
    // the same moment (the rows are stored or read); a failure then is the
    // context's doing.
    if (got) return got;
    if (auto e = attemptCtx.err()) return *e;
    errors.push_back(got.error());
    if (n >= attemptLimit_) {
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
      logger().warn("Endpoint attempt failed, trying the next endpoint",
                    {{"endpoint", options_.names[index]}, {"attempt", std::to_string(n)}, {"err", errors.back()}});
    }
  }
}

}  // namespace lpa::dispatch
