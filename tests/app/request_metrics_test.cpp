// Counting routes by status: what a handler does decides the status counted
// and whether the request counts as failed.
#include "app/request_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "http/error_response.h"
#include "support/memory_http.h"

namespace lpa {
namespace {

using testing::RecordingWriter;

// A POST to /write without headers or body.
struct NullRequest : testing::MemoryRequest {
  // The path is fixed, yet tests below also pass this request to routes named /read, / and
  // /debug/vars: the count goes under the name given to countedRoute, not under the request's
  // target.
  NullRequest() {
    methodText = "POST";
    targetText = "/write";
  }
};

// "handler code value" of every series of the family.
std::vector<std::string> series(const metrics::CounterFamily& f) {
  // A family that has counted nothing must still yield one entry here, since at(0) throws on an
  // empty vector; the last refusal check gets its empty list that way.
  std::vector<metrics::MetricFamily> out;
  EXPECT_TRUE(f.collect(out).isOk());
  std::vector<std::string> lines;
  for (const auto& m : out.at(0).metrics) {
    std::string handler, code;
    // Whatever label is not "handler" lands in code, so this fits only families with these two
    // labels.
    for (const auto& l : m.labels) (l.name == "handler" ? handler : code) = l.value;
    lines.push_back(handler + " " + code + " " + std::to_string(static_cast<int>(m.value)));
  }
  // Sorted, so that expectations do not depend on the order in which the family hands out its
  // series.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Each case runs in a route with fresh counters. The status counted is the first one the response
// took on, or 200 if the handler set none, and the failure counter follows that status: 301 leaves
// it alone, 400 raises it.
TEST(CountedRoute, CountsTheStatusTheResponseCarries) {
  struct Case {
    const char* what;
    std::function<void(http::ResponseWriter&)> handler;
    int status;
    bool failed;
  };
  const Case cases[] = {
      {"nothing written: the server answers 200", [](http::ResponseWriter&) {}, 200, false},
      {"a body without a status", [](http::ResponseWriter& w) { (void)w.write("x"); }, 200, false},
      {"a status of its own", [](http::ResponseWriter& w) { w.writeHeader(204); }, 204, false},
      {"a redirect", [](http::ResponseWriter& w) { w.writeHeader(301); }, 301, false},
      {"an error answer", [](http::ResponseWriter& w) { sendErrorResponse(w, "bad", 400); }, 400, true},
      {"a rejection for size", [](http::ResponseWriter& w) { sendErrorResponse(w, "big", 413); }, 413, true},
      {"a server error", [](http::ResponseWriter& w) { sendErrorResponse(w, "db", 500); }, 500, true},
      {"an error after the body began keeps the first status",
       [](http::ResponseWriter& w) {
         (void)w.write("partial");
         // The write above has already settled the status as 200, so this 500 changes neither the
         // series nor the failure counter.
         sendErrorResponse(w, "late", 500);
       },
       200, false},
      {"only the first status counts",
       [](http::ResponseWriter& w) {
         w.writeHeader(503);
         w.writeHeader(200);
       },
       503, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics::CounterFamily counts("r_total", "R.", {"handler", "code"});
    metrics::Counter failed;
    http::Handler h = countedRoute(
        "/write", [&c](http::ResponseWriter& w, http::Request&) { c.handler(w); }, counts, &failed);
    // Two requests through one handler show that no status is carried over. Each needs a new
    // writer, because a writer keeps its first status. The 413 case thus ends as "/write 413 2"
    // with 2 failures.
    for (int i = 0; i < 2; ++i) {
      RecordingWriter w;
      NullRequest r;
      h(w, r);
    }
    EXPECT_EQ(series(counts), (std::vector<std::string>{"/write " + std::to_string(c.status) + " 2"}));
    EXPECT_EQ(failed.value(), c.failed ? 2 : 0);
  }
}

TEST(CountedRoute, AHandlerThatThrowsCountsAs500AndTheExceptionPasses) {
  metrics::CounterFamily counts("r_total", "R.", {"handler", "code"});
  metrics::Counter failed;
  http::Handler h = countedRoute(
      "/read", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }, counts, &failed);
  RecordingWriter w;
  NullRequest r;
  // Nothing was written, which would count as 200 after a normal return; leaving by an exception
  // makes it 500 and a failure, and the caller still gets the exception.
  EXPECT_THROW(h(w, r), std::runtime_error);
  EXPECT_EQ(series(counts), (std::vector<std::string>{"/read 500 1"}));
  EXPECT_EQ(failed.value(), 1);
}

TEST(CountedRoute, RoutesAreCountedApartAndWithoutAFailureCounter) {
  metrics::CounterFamily counts("r_total", "R.", {"handler", "code"});
  http::Handler root = countedRoute(
      "/", [](http::ResponseWriter& w, http::Request&) { (void)w.write("page"); }, counts);
  http::Handler vars = countedRoute(
      "/debug/vars", [](http::ResponseWriter& w, http::Request&) { sendErrorResponse(w, "x", 500); }, counts);
  RecordingWriter w1, w2, w3;
  NullRequest r;
  root(w1, r);
  vars(w2, r);
  vars(w3, r);
  // Both routes share one family and stay apart by the handler label. The 500s are counted
  // although no failure counter was passed.
  EXPECT_EQ(series(counts), (std::vector<std::string>{"/ 200 1", "/debug/vars 500 2"}));
  EXPECT_EQ(w1.body, "page");  // what the handler writes reaches the client
}

// A refused request never gets to a handler, so its route is worked out from the target alone: the
// query is cut off, the path made canonical and then matched exactly. "/write/" is not "/write"
// and falls to "/".
TEST(RefusalCounter, CountsWhatTheFrontEndAnswersUnderTheRouteItsPathLeadsTo) {
  struct Case {
    const char* target;
    int status;
    const char* series;  // "handler code value", or "" for nothing counted
    int writeFailed, readFailed;
  };
  const Case cases[] = {
      {"/write", 413, "/write 413 1", 1, 0},
      {"/write?x=1", 503, "/write 503 1", 1, 0},     // the query is not part of the path
      {"//read/../read", 431, "/read 431 1", 0, 1},  // canonical form, as the router would have it
      {"/elsewhere", 413, "/ 413 1", 0, 0},          // the landing page's route, without a failure counter
      {"/write/", 503, "/ 503 1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    metrics::CounterFamily counts("r_total", "R.", {"handler", "code"});
    metrics::Counter writeFailed, readFailed;
    // A null pointer means that the route is counted by status but has no failure counter.
    auto refused = refusalCounter(counts, {{"/", nullptr}, {"/write", &writeFailed}, {"/read", &readFailed}});
    refused(c.target, c.status);
    EXPECT_EQ(series(counts), (std::vector<std::string>{c.series}));
    EXPECT_EQ(writeFailed.value(), c.writeFailed);
    EXPECT_EQ(readFailed.value(), c.readFailed);
  }

  // Without a route for "/", a path without a route of its own is not counted.
  metrics::CounterFamily counts("r_total", "R.", {"handler", "code"});
  refusalCounter(counts, {{"/write", nullptr}})("/other", 413);
  EXPECT_TRUE(series(counts).empty());
}

}  // namespace
}  // namespace lpa
