#include "dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lpa::dispatch {
namespace {

using namespace std::chrono_literals;

const LumrinWriteRequest kBatch{};

// An endpoint made of what its write and its read do; one that is not given
// fails as "not a write" or "not a read".
struct FakeEndpoint final : Database {
  std::function<Status(const Context&)> onWrite;
  std::function<Result<ReadOutcome>(const Context&, const LumrinReadRequest&)> onRead;

  Result<WriteOutcome> write(const Context& ctx, const LumrinWriteRequest&) const override {
    if (!onWrite) return Error("not a write");
    if (auto st = onWrite(ctx); !st) return st.error();
    return WriteOutcome{};
  }
  Result<ReadOutcome> read(const Context& ctx, const LumrinReadRequest& query) const override {
    if (!onRead) return Error("not a read");
    return onRead(ctx, query);
  }
};

std::shared_ptr<const Database> writer(std::function<Status(const Context&)> f) {
  auto e = std::make_shared<FakeEndpoint>();
  e->onWrite = std::move(f);
  return e;
}

std::shared_ptr<const Database> reader(std::function<Result<ReadOutcome>(const Context&, const LumrinReadRequest&)> f) {
  auto e = std::make_shared<FakeEndpoint>();
  e->onRead = std::move(f);
  return e;
}

std::shared_ptr<const Database> failing(std::string text) {
  return writer([text](const Context&) -> Status { return Error(text); });
}

std::shared_ptr<const Database> succeeding() {
  return writer([](const Context&) { return Status::ok(); });
}

// An endpoint that records its name on every call and fails while `fail`
// is set.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;

  void note(const std::string& name) {
    std::lock_guard lk(mu);
    calls.push_back(name);
  }
  std::shared_ptr<const Database> endpoint(std::string name, std::shared_ptr<std::atomic<bool>> fail) {
    return writer([this, name, fail](const Context&) -> Status {
      note(name);
      if (fail->load()) return Error(name + " failed");
      return Status::ok();
    });
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

struct Seen : AttemptObserver {
  std::mutex mu;
  std::vector<std::pair<size_t, AttemptOutcome>> got;
  void attemptEnded(size_t endpoint, AttemptOutcome outcome) override {
    std::lock_guard lk(mu);
    got.emplace_back(endpoint, outcome);
  }
  std::vector<std::pair<size_t, AttemptOutcome>> take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
};

TEST(Dispatcher, RoundRobinWithFailover) {
  Recorder rec;
  auto failA = std::make_shared<std::atomic<bool>>(false);
  auto failB = std::make_shared<std::atomic<bool>>(false);
  auto failC = std::make_shared<std::atomic<bool>>(false);
  Dispatcher d({rec.endpoint("A", failA), rec.endpoint("B", failB), rec.endpoint("C", failC)}, 3);
  const auto ctx = Context::background();

  ASSERT_TRUE(d.write(ctx, kBatch).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"A"}));

  // B fails, its retry goes to C, which succeeds; the next request goes to A.
  failB->store(true);
  ASSERT_TRUE(d.write(ctx, kBatch).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"B", "C"}));
  ASSERT_TRUE(d.write(ctx, kBatch).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"A"}));

  // B and C fail: the third and last attempt goes to A.
  failC->store(true);
  ASSERT_TRUE(d.write(ctx, kBatch).isOk());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(d.picks(), 7u);
}

// Attempts run on the dispatching thread, one after the other, each under
// the overall deadline, with the same failover and the same final error.
TEST(Dispatcher, AttemptsRunOnTheCallersThread) {
  std::vector<std::thread::id> ran;
  auto endpoint = [&](bool fail) {
    return writer([&ran, fail](const Context& ctx) -> Status {
      ran.push_back(std::this_thread::get_id());
      EXPECT_NE(ctx.deadline(), Deadline::max());
      if (fail) return Error("down");
      return Status::ok();
    });
  };
  Dispatcher d({endpoint(true), endpoint(false)}, 2);
  ASSERT_TRUE(d.write(Context::background(), kBatch).isOk());
  EXPECT_EQ(ran, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));

  Dispatcher down({endpoint(true), endpoint(true)}, 2);
  auto r = down.write(Context::background(), kBatch);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "down (previously: down)");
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
  auto a = writer([&](const Context& ctx) -> Status {
    rec.note("A");
    // The first call runs a whole other request (pick 1: B) before
    // failing, as a concurrent request would.
    if (!nested.exchange(true)) {
      EXPECT_TRUE(self->write(ctx, kBatch).isOk());
    }
    return Error("A down");
  });
  Dispatcher d({a, rec.endpoint("B", ok)}, 2);
  self = &d;
  auto r = d.write(Context::background(), kBatch);
  ASSERT_TRUE(r.isOk()) << r.error().message;
  // A (pick 0), then the other request's B (pick 1), then this request's
  // retry: pick 2 points at A again, and B is taken.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_EQ(d.picks(), 3u);
}

// Every attempt's outcome reaches the observer with its endpoint.
TEST(Dispatcher, ObserverSeesEveryAttemptsOutcome) {
  auto seen = std::make_shared<Seen>();
  Dispatcher d({failing("error closing write batch: timeout: context deadline exceeded"),
                failing("error closing write batch: failed to connect to `host=b`: dial error (Connection refused)"),
                failing("error executing read request query: failed to connect to `host=c`: dial error (timeout: "
                        "context deadline exceeded)"),
                succeeding()},
               4, 60s, DispatchOptions{{"a:1", "b:2", "c:3", "d:4"}, seen});
  ASSERT_TRUE(d.write(Context::background(), kBatch).isOk());
  using O = AttemptOutcome;
  EXPECT_EQ(seen->take(),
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
    std::vector<std::shared_ptr<const Database>> eps;
    for (int i = 1; i <= c.endpoints; ++i) {
      eps.push_back(
          writer([i](const Context&) -> Status { return Error(std::string("e") + std::to_string(i), "57P01"); }));
    }
    Dispatcher d(std::move(eps), c.endpoints);
    auto r = d.write(Context::background(), kBatch);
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
    std::vector<std::shared_ptr<const Database>> eps;
    for (const auto& code : c.codes) {
      eps.push_back(writer([code](const Context&) -> Status {
        return Error("failed with " + (code.empty() ? std::string("no code") : code), code);
      }));
    }
    Dispatcher d(std::move(eps), static_cast<int>(c.codes.size()));
    auto r = d.write(Context::background(), kBatch);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().sqlstate, c.want) << r.error().message;
  }
}

TEST(Dispatcher, NoEndpoints) {
  Dispatcher d({}, 0);
  for (const auto& r : {d.write(Context::background(), kBatch).status(),
                        d.read(Context::background(), LumrinReadRequest{"SELECT 1"}).status()}) {
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().message, "no endpoints available");
  }
}

// A read reaches the endpoint's read with its statement, and its rows come
// back as the endpoint gave them; a write reaches the endpoint's write.
TEST(Dispatcher, ReadsAndWritesReachTheirOwnOperation) {
  auto e = std::make_shared<FakeEndpoint>();
  std::string stmtSeen;
  e->onRead = [&](const Context&, const LumrinReadRequest& q) -> Result<ReadOutcome> {
    stmtSeen = q.stmt;
    ReadOutcome out;
    out.response.rows.resize(3);
    out.response.rows[1].value = 2.5;
    return out;
  };
  int writes = 0;
  e->onWrite = [&](const Context&) {
    ++writes;
    return Status::ok();
  };
  Dispatcher d({e}, 1);
  auto r = d.read(Context::background(), LumrinReadRequest{"SELECT 1"});
  ASSERT_TRUE(r.isOk()) << r.error().message;
  EXPECT_EQ(stmtSeen, "SELECT 1");
  ASSERT_EQ(r->response.rows.size(), 3u);
  EXPECT_EQ(r->response.rows[1].value, 2.5);
  EXPECT_FALSE(r->refusal);
  EXPECT_EQ(writes, 0);
  ASSERT_TRUE(d.write(Context::background(), kBatch).isOk());
  EXPECT_EQ(writes, 1);
}

// A read that its own limit refuses ends there: the refusal is the answer,
// however many endpoints are left; the attempt is no failure and no success
// for the observer. A failure before it is still failed over and counted.
TEST(Dispatcher, RefusedReadIsTheOutcomeWithoutFurtherAttempts) {
  struct Case {
    std::string name;
    std::vector<bool> down;  // per endpoint, in pick order: fails before any refusal
    size_t wantPicks;
    std::vector<std::pair<size_t, AttemptOutcome>> wantSeen;
  };
  using O = AttemptOutcome;
  const std::vector<Case> cases = {
      {"first endpoint refuses", {false, false, false}, 1, {}},
      {"second refuses after the first failed", {true, false, false}, 2, {{0, O::error}}},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    std::vector<std::shared_ptr<const Database>> eps;
    std::atomic<int> calls{0};
    for (bool down : c.down) {
      eps.push_back(reader([down, &calls](const Context&, const LumrinReadRequest& q) -> Result<ReadOutcome> {
        ++calls;
        if (down) return Error("dial error (Connection refused)");
        if (auto refusal = q.admit(ReadVolume{.rows = 11})) return ReadOutcome::refused(std::move(*refusal));
        return ReadOutcome{};
      }));
    }
    Dispatcher d(std::move(eps), static_cast<int>(c.down.size()), 60s, DispatchOptions{{}, seen});
    const LumrinReadRequest query("SELECT 1", [](const ReadVolume& v) -> std::optional<ReadRefusal> {
      if (v.rows > 10) return ReadRefusal{400, "exceeded sample limit (10)"};
      return std::nullopt;
    });
    auto r = d.read(Context::background(), query);
    ASSERT_TRUE(r.isOk()) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->refusal) << c.name;
    EXPECT_EQ(r->refusal->status, 400) << c.name;
    EXPECT_EQ(r->refusal->text, "exceeded sample limit (10)") << c.name;
    EXPECT_TRUE(r->response.rows.empty()) << c.name;
    EXPECT_EQ(d.picks(), c.wantPicks) << c.name;
    EXPECT_EQ(calls.load(), static_cast<int>(c.wantPicks)) << c.name;
    EXPECT_EQ(seen->take(), c.wantSeen) << c.name;
  }
}

// A hanging attempt: dispatch returns at the deadline although two endpoints
// are still untried, and the attempt has seen its context end.
TEST(Dispatcher, HangingAttemptEndsAtDeadline) {
  std::atomic<bool> sawDeadline{false};
  std::atomic<int> calls{0};
  auto hang = writer([&](const Context& ctx) -> Status {
    calls.fetch_add(1);
    ctx.wait();
    sawDeadline.store(ctx.err().has_value() && ctx.err()->message == kDeadlineExceeded);
    return Error("late");
  });
  Dispatcher d({hang, hang, hang}, 3, 200ms);
  const auto start = Clock::now();
  auto r = d.write(Context::background(), kBatch);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(sawDeadline.load());
}

// An attempt that needs a moment after its context ended (closing its
// connection cancels the query on the server) has ended before the request
// is answered; the answer is still the deadline's.
TEST(Dispatcher, DeadlineAnswerWaitsForTheAttemptToWindDown) {
  std::atomic<bool> finished{false};
  Dispatcher d({writer([&](const Context& ctx) -> Status {
                 ctx.wait();
                 std::this_thread::sleep_for(300ms);
                 finished.store(true);
                 return Error("error executing read request query: context deadline exceeded");
               })},
               1, 100ms);
  const auto start = Clock::now();
  auto r = d.write(Context::background(), kBatch);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_TRUE(finished.load());
  EXPECT_GE(Clock::now() - start, 400ms);
}

TEST(Dispatcher, CallerCancellationEndsDispatch) {
  std::atomic<int> calls{0};
  auto hang = writer([&](const Context& ctx) -> Status {
    calls.fetch_add(1);
    ctx.wait();
    return Error("late");
  });
  Dispatcher d({hang, hang}, 2);
  auto ctx = Context::background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto r = d.write(ctx, kBatch);
  canceller.join();
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_EQ(calls.load(), 1);  // no retry once the caller gave up
}

TEST(Dispatcher, AttemptContextCarriesDeadline) {
  Deadline seen{};
  Dispatcher d({writer([&seen](const Context& ctx) {
                 seen = ctx.deadline();
                 return Status::ok();
               })},
               1);
  const auto before = Clock::now();
  ASSERT_TRUE(d.write(Context::background(), kBatch).isOk());
  EXPECT_GE(seen, before + 60s);
  EXPECT_LE(seen, Clock::now() + 60s);
}

// Concurrent dispatches share the counter: every pick value is used once,
// so the endpoints get equal shares of the successful requests.
TEST(Dispatcher, ConcurrentDispatchesSpreadEvenly) {
  constexpr int kThreads = 8, kPerThread = 60;
  std::array<std::atomic<int>, 3> hits{};
  std::vector<std::shared_ptr<const Database>> eps;
  for (int i = 0; i < 3; ++i) {
    eps.push_back(writer([&hits, i](const Context&) {
      hits[i].fetch_add(1);
      return Status::ok();
    }));
  }
  Dispatcher d(std::move(eps), 3);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k)
        if (!d.write(Context::background(), kBatch).isOk()) failures.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(d.picks(), static_cast<uint64_t>(kThreads * kPerThread));
  for (auto& h : hits) EXPECT_EQ(h.load(), kThreads * kPerThread / 3);
}

TEST(Dispatcher, ThrowingEndpointIsAFailedAttempt) {
  auto seen = std::make_shared<Seen>();
  Dispatcher d({writer([](const Context&) -> Status { throw std::runtime_error("boom"); }), succeeding()}, 2, 60s,
               DispatchOptions{{}, seen});
  EXPECT_TRUE(d.write(Context::background(), kBatch).isOk());
  using O = AttemptOutcome;
  EXPECT_EQ(seen->take(), (std::vector<std::pair<size_t, O>>{{0, O::error}, {1, O::ok}}));
}

}  // namespace
}  // namespace lpa::dispatch
