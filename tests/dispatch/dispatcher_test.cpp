#include "dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lpa::dispatch {
namespace {

using namespace std::chrono_literals;

LumrinRequest writeRequest() { return std::make_shared<const LumrinWriteRequest>(); }

// An endpoint that records its name on every call and fails while `fail`
// is set.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;

  EndpointOperation endpoint(std::string name, std::shared_ptr<std::atomic<bool>> fail) {
    return [this, name, fail](const Context&, const LumrinRequest&) -> Result<LumrinResult> {
      {
        std::lock_guard lk(mu);
        calls.push_back(name);
      }
      if (fail->load()) return Error(name + " failed");
      return LumrinResult{};
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

TEST(Dispatcher, RoundRobinWithFailover) {
  Recorder rec;
  auto failA = std::make_shared<std::atomic<bool>>(false);
  auto failB = std::make_shared<std::atomic<bool>>(false);
  auto failC = std::make_shared<std::atomic<bool>>(false);
  Dispatcher d({rec.endpoint("A", failA), rec.endpoint("B", failB), rec.endpoint("C", failC)}, 3);
  const auto ctx = Context::background();

  ASSERT_TRUE(d(ctx, writeRequest()).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"A"}));

  // B fails, its retry goes to C, which succeeds; the next request goes to A.
  failB->store(true);
  ASSERT_TRUE(d(ctx, writeRequest()).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"B", "C"}));
  ASSERT_TRUE(d(ctx, writeRequest()).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"A"}));

  // B and C fail: the third and last attempt goes to A.
  failC->store(true);
  ASSERT_TRUE(d(ctx, writeRequest()).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(d.picks(), 7u);
}

// Inline attempts run on the dispatching thread, one after the other, with
// the same failover, the same final error and no thread of any pool.
TEST(Dispatcher, InlineAttemptsRunOnTheCallersThread) {
  std::vector<std::thread::id> ran;
  auto endpoint = [&](bool fail) {
    return [&ran, fail](const Context& ctx, const LumrinRequest&) -> Result<LumrinResult> {
      ran.push_back(std::this_thread::get_id());
      EXPECT_NE(ctx.deadline(), Deadline::max());
      if (fail) return Error("down");
      return LumrinResult{};
    };
  };
  auto none = std::make_shared<ThreadPool>(ThreadPoolSettings{.maxThreads = 0, .maxQueued = 0, .name = "none"});
  Dispatcher d({endpoint(true), endpoint(false)}, 2, 60s, DispatchOptions{.attemptPool = none, .inlineAttempts = true});
  ASSERT_TRUE(d(Context::background(), writeRequest()).isOk());
  EXPECT_EQ(ran, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));

  Dispatcher down({endpoint(true), endpoint(true)}, 2, 60s, DispatchOptions{.inlineAttempts = true});
  auto r = down(Context::background(), writeRequest());
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "down (previously: down)");
  EXPECT_EQ(none->threads(), 0u);
}

TEST(Dispatcher, ChooseSkipsWhatThisRequestTried) {
  struct Case {
    uint64_t pick;
    std::vector<bool> tried;
    size_t want;
  };
  const std::vector<Case> cases = {
      {0, {false, false, false}, 0},
      {4, {false, false, false}, 1},  // the counter's position
      {3, {true, false, false}, 1},   // A tried: the next untried after it
      {5, {false, true, true}, 0},    // C and B tried: wraps round to A
      {2, {true, false, true}, 1},
      {7, {true, true, true}, 1},              // all tried: the counter's position
      {UINT64_MAX, {false, false, false}, 0},  // 2^64-1 mod 3 == 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseEndpoint(c.pick, c.tried), c.want) << "pick " << c.pick;
  }
}

// Another request picks between a request's first attempt and its retry, so
// that the counter alone would send the retry back to the endpoint that just
// failed; it goes to the untried one instead.
TEST(Dispatcher, OverlappingRequestNeverRetriesTheSameEndpointFirst) {
  Recorder rec;
  auto ok = std::make_shared<std::atomic<bool>>(false);
  Dispatcher* self = nullptr;
  std::atomic<bool> nested{false};
  std::vector<EndpointOperation> eps = {[&](const Context& ctx, const LumrinRequest& req) -> Result<LumrinResult> {
                                          {
                                            std::lock_guard lk(rec.mu);
                                            rec.calls.push_back("A");
                                          }
                                          // The first call runs a whole other request (pick 1: B) before
                                          // failing, as a concurrent request would.
                                          if (!nested.exchange(true)) {
                                            EXPECT_TRUE((*self)(ctx, req).isOk());
                                          }
                                          return Error("A down");
                                        },
                                        rec.endpoint("B", ok)};
  Dispatcher d(std::move(eps), 2);
  self = &d;
  auto r = d(Context::background(), writeRequest());
  ASSERT_TRUE(r.isOk()) << r.error().message;
  // A (pick 0), then the other request's B (pick 1), then this request's
  // retry: pick 2 points at A again, and B is taken.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_EQ(d.picks(), 3u);
}

// Every attempt's outcome reaches the observer with its endpoint.
TEST(Dispatcher, ObserverSeesEveryAttemptsOutcome) {
  struct Seen : AttemptObserver {
    std::mutex mu;
    std::vector<std::pair<size_t, AttemptOutcome>> got;
    void attemptEnded(size_t endpoint, AttemptOutcome outcome) override {
      std::lock_guard lk(mu);
      got.emplace_back(endpoint, outcome);
    }
  };
  auto seen = std::make_shared<Seen>();
  auto fail = [](std::string text) {
    return [text](const Context&, const LumrinRequest&) -> Result<LumrinResult> { return Error(text); };
  };
  Dispatcher d({fail("error closing write batch: timeout: context deadline exceeded"),
                fail("error closing write batch: failed to connect to `host=b`: dial error (Connection refused)"),
                fail("error executing read request query: failed to connect to `host=c`: dial error (timeout: "
                     "context deadline exceeded)"),
                [](const Context&, const LumrinRequest&) -> Result<LumrinResult> { return LumrinResult{}; }},
               4, 60s, DispatchOptions{{"a:1", "b:2", "c:3", "d:4"}, seen});
  ASSERT_TRUE(d(Context::background(), writeRequest()).isOk());
  std::lock_guard lk(seen->mu);
  using O = AttemptOutcome;
  EXPECT_EQ(seen->got,
            (std::vector<std::pair<size_t, O>>{{0, O::timeout}, {1, O::error}, {2, O::timeout}, {3, O::ok}}));
  EXPECT_EQ(outcomeName(O::ok), "ok");
  EXPECT_EQ(outcomeName(O::error), "error");
  EXPECT_EQ(outcomeName(O::timeout), "timeout");
}

TEST(Dispatcher, FailoverErrorText) {
  struct Case {
    int endpoints;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, "e1"},
      {2, "e2 (previously: e1)"},
      {3, "e3 (previously: e1; e2)"},
  };
  for (const auto& c : cases) {
    std::vector<EndpointOperation> eps;
    for (int i = 1; i <= c.endpoints; ++i) {
      eps.push_back([i](const Context&, const LumrinRequest&) -> Result<LumrinResult> {
        return Error("e" + std::to_string(i), "57P01");
      });
    }
    Dispatcher d(std::move(eps), c.endpoints);
    auto r = d(Context::background(), writeRequest());
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().message, c.want) << c.endpoints << " endpoints";
    EXPECT_EQ(r.error().sqlstate, "57P01");
    EXPECT_EQ(d.picks(), static_cast<uint64_t>(c.endpoints));
  }
}

// Which attempt's SQLSTATE the failover error carries: the last one's, and
// only that, whatever the earlier attempts met.
TEST(Dispatcher, FailoverErrorCarriesTheLastAttemptsSqlstate) {
  struct Case {
    std::vector<std::string> codes;  // per attempt, in order
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "22008"}, "22008"},  // first endpoint down, the second rejects the data
      {{"22008", ""}, ""},       // the data rejected, then an endpoint down: retryable
      {{"22008", "57P01", "22P02"}, "22P02"},
      {{"23505", "22008"}, "22008"},
  };
  for (const auto& c : cases) {
    std::vector<EndpointOperation> eps;
    for (const auto& code : c.codes) {
      eps.push_back([code](const Context&, const LumrinRequest&) -> Result<LumrinResult> {
        return Error("failed with " + (code.empty() ? std::string("no code") : code), code);
      });
    }
    Dispatcher d(std::move(eps), static_cast<int>(c.codes.size()));
    auto r = d(Context::background(), writeRequest());
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().sqlstate, c.want) << r.error().message;
  }
}

TEST(Dispatcher, NoEndpoints) {
  Dispatcher d({}, 0);
  auto r = d(Context::background(), writeRequest());
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "no endpoints available");
}

TEST(Dispatcher, ReadResultPassedOnUnchanged) {
  auto resp = std::make_shared<LumrinReadResponse>();
  Dispatcher d({[resp](const Context&, const LumrinRequest& req) -> Result<LumrinResult> {
                 if (!std::holds_alternative<std::shared_ptr<const LumrinReadRequest>>(req)) return Error("not a read");
                 return resp;
               }},
               1);
  auto r = d(Context::background(), std::make_shared<const LumrinReadRequest>(LumrinReadRequest{"SELECT 1"}));
  ASSERT_TRUE(r.isOk()) << r.error().message;
  EXPECT_EQ(r.value().get(), resp.get());
}

// A hanging attempt: dispatch returns at the deadline although two endpoints
// are still untried, and the attempt sees its context cancelled.
TEST(Dispatcher, HangingAttemptEndsAtDeadline) {
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  EndpointOperation hang = [=](const Context& ctx, const LumrinRequest& req) -> Result<LumrinResult> {
    calls->fetch_add(1);
    ctx.wait();
    // The request is still alive here, after the dispatch has returned.
    auto w = std::get<std::shared_ptr<const LumrinWriteRequest>>(req);
    sawCancel->store(ctx.err().has_value() && w->rows.empty());
    finished->store(true);
    return Error("late");
  };
  Dispatcher d({hang, hang, hang}, 3, 200ms);
  const auto start = Clock::now();
  auto r = d(Context::background(), writeRequest());
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(calls->load(), 1);
  for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(sawCancel->load());
}

// An attempt that needs a moment after its context ended (closing its
// connection cancels the query on the server) has ended before the request
// is answered; the answer is still the deadline's.
TEST(Dispatcher, DeadlineAnswerWaitsForTheAttemptToWindDown) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Dispatcher d({[finished](const Context& ctx, const LumrinRequest&) -> Result<LumrinResult> {
                 ctx.wait();
                 std::this_thread::sleep_for(300ms);
                 finished->store(true);
                 return Error("error executing read request query: context deadline exceeded");
               }},
               1, 100ms);
  const auto start = Clock::now();
  auto r = d(Context::background(), writeRequest());
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_TRUE(finished->load());
  EXPECT_GE(Clock::now() - start, 400ms);
}

// Attempts are bounded: one that can get no thread fails at once with a
// clear error, instead of waiting for a thread that may never come.
TEST(Dispatcher, AttemptThatCannotGetAThreadFailsAtOnce) {
  auto pool = std::make_shared<ThreadPool>(ThreadPoolSettings{.maxThreads = 1, .maxQueued = 0, .name = "attempts"});
  auto release = Context::background().withCancel();
  std::atomic<int> started{0};
  Dispatcher d({[&](const Context&, const LumrinRequest&) -> Result<LumrinResult> {
                 started.fetch_add(1);
                 release.wait();
                 return LumrinResult{};
               }},
               1, 60s, DispatchOptions{.attemptPool = pool});
  std::thread holder([&] { EXPECT_TRUE(d(Context::background(), writeRequest()).isOk()); });
  while (started.load() == 0) std::this_thread::sleep_for(1ms);

  const auto before = Clock::now();
  auto r = d(Context::background(), writeRequest());
  EXPECT_LT(Clock::now() - before, 1s);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message.rfind("cannot start attempt: attempts: all 1 threads busy", 0), 0u) << r.error().message;
  release.cancel();
  holder.join();
  EXPECT_EQ(started.load(), 1);
}

TEST(Dispatcher, CallerCancellationEndsDispatch) {
  EndpointOperation hang = [](const Context& ctx, const LumrinRequest&) -> Result<LumrinResult> {
    ctx.wait();
    return Error("late");
  };
  Dispatcher d({hang}, 1);
  auto ctx = Context::background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto r = d(ctx, writeRequest());
  canceller.join();
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "context canceled");
}

TEST(Dispatcher, AttemptContextCarriesDeadline) {
  Deadline seen{};
  Dispatcher d({[&seen](const Context& ctx, const LumrinRequest&) -> Result<LumrinResult> {
                 seen = ctx.deadline();
                 return LumrinResult{};
               }},
               1);
  const auto before = Clock::now();
  ASSERT_TRUE(d(Context::background(), writeRequest()).isOk());
  EXPECT_GE(seen, before + 60s);
  EXPECT_LE(seen, Clock::now() + 60s);
}

// Concurrent dispatches share the counter: every pick value is used once,
// so the endpoints get equal shares of the successful requests.
TEST(Dispatcher, ConcurrentDispatchesSpreadEvenly) {
  constexpr int kThreads = 8, kPerThread = 60;
  std::array<std::atomic<int>, 3> hits{};
  std::vector<EndpointOperation> eps;
  for (int i = 0; i < 3; ++i) {
    eps.push_back([&hits, i](const Context&, const LumrinRequest&) -> Result<LumrinResult> {
      hits[i].fetch_add(1);
      return LumrinResult{};
    });
  }
  Dispatcher d(std::move(eps), 3);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k)
        if (!d(Context::background(), writeRequest()).isOk()) failures.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(d.picks(), static_cast<uint64_t>(kThreads * kPerThread));
  for (auto& h : hits) EXPECT_EQ(h.load(), kThreads * kPerThread / 3);
}

TEST(Dispatcher, ThrowingEndpointIsAFailedAttempt) {
  Dispatcher d({[](const Context&, const LumrinRequest&) -> Result<LumrinResult> { throw std::runtime_error("boom"); },
                [](const Context&, const LumrinRequest&) -> Result<LumrinResult> { return LumrinResult{}; }},
               2);
  EXPECT_TRUE(d(Context::background(), writeRequest()).isOk());
}

}  // namespace
}  // namespace lpa::dispatch
