/*
 * Checks how request targets are turned into answers: first the path clean-up function alone, then
 * routers behind a test server. The fixture builds a router from a five-entry table and a server
 * on top of its handler, and its tests send raw requests to that server's port. Since each handler
 * writes its own name or the landing page, the body tells which route was chosen, while status and
 * Location show when no handler ran. The last test builds its own router, because it needs a
 * duplicate route and a table without a root.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

// The route of "/", which also answers every path without a route of its own.
constexpr std::string_view kLandingPage = "<html>landing</html>";

void handleRoot(http::ResponseWriter& w, http::Request&) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(kLandingPage);
}

using http::canonicalPath;
using http::Router;
using http::RouteTable;
using test::simpleRequest;

TEST(CanonicalPath, Forms) {
  // Empty and relative inputs gain a leading slash, and ".." at the root has nothing to remove, so
  // "/../write" gives "/write". A trailing slash survives, but only one: "/write//" gives
  // "/write/". Only whole segments "." and ".." are special, hence "/.hidden/..x" stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"", "/"},
      {"/write", "/write"},
      {"write", "/write"},
      {"//write", "/write"},
      {"/a/../write", "/write"},
      {"/./write", "/write"},
      {"/write/", "/write/"},
      {"/write//", "/write/"},
      {"/a/b/../../write", "/write"},
      {"/../write", "/write"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/.hidden/..x", "/.hidden/..x"},
      {"/metrics/x", "/metrics/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalPath(in), out) << in;
}

// Every handler names itself in the body, so the answer shows which one ran.
http::Handler named(std::string name) {
  // The name is captured by copy, because the handler outlives this call and its parameter.
  return [name](http::ResponseWriter& w, http::Request&) { (void)w.write(name); };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router_(RouteTable{{"/", handleRoot},
                           {"/write", named("write")},
                           {"/read", named("read")},
                           {"/metrics", named("metrics")},
                           {"/debug/vars", named("vars")}}),
        server_(router_.handler()) {}

  // The order of these two fields matters: members are initialised as declared, and server_ is
  // built from router_.handler().
  Router router_;
  test::TestServer server_;
};

TEST_F(RouterTest, ExactPathsAndTheCatchAll) {
  struct Case {
    std::string method, target, body;
  };
  const std::string landing(kLandingPage);
  // Matching is exact and case-sensitive once the query is set aside: "/write?x=1" reaches
  // "write", but "/write/", "/metrics/x" and "/Write" fall through to the landing page. The last
  // row sends a full URL, of which only the path counts.
  const std::vector<Case> cases = {
      {"GET", "/write", "write"},
      {"POST", "/write", "write"},
      {"GET", "/write?x=1", "write"},
      {"PUT", "/read", "read"},
      {"GET", "/metrics", "metrics"},
      {"DELETE", "/debug/vars", "vars"},
      {"GET", "/", landing},
      {"POST", "/", landing},
      {"GET", "/anything", landing},
      {"GET", "/write/", landing},
      {"GET", "/metrics/x", landing},
      {"GET", "/Write", landing},
      {"OPTIONS", "/nothing/here", landing},
      {"GET", "http://example.com/read", "read"},
  };
  for (const auto& c : cases) {
    auto r = test::exchange(server_.port(), simpleRequest(c.method, c.target));
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, NonCanonicalPathsRedirect) {
  // The query is carried over unchanged. "//write/" redirects to "/write/" although that path has
  // no route of its own, so the clean-up comes before the lookup.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//write", "/write"},       {"/a/../write", "/write"},
      {"/./read", "/read"},        {"/a/../write?x=1&y=2", "/write?x=1&y=2"},
      {"//write/", "/write/"},     {"/metrics/.", "/metrics"},
      {"write?a=b", "/write?a=b"},  // no leading slash
  };
  for (const auto& [target, location] : cases) {
    for (std::string method : {"GET", "POST"}) {
      auto r = test::exchange(server_.port(), simpleRequest(method, target));
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status, 301) << method << " " << target;
      EXPECT_EQ(r->header("Location"), location) << method << " " << target;
      EXPECT_NE(r->body, "write");  // no handler ran
      EXPECT_NE(r->body, "read");
    }
  }
}

TEST_F(RouterTest, StarTargetGets400AndCloseOnHttp11) {
  for (std::string method : {"OPTIONS", "GET"}) {
    // A raw connection is kept open after the response so that peerClosed() can check the actual
    // close, not just the header announcing it.
    test::RawConnection c(server_.port());
    ASSERT_TRUE(c.send(simpleRequest(method, "*")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(r->body.empty());
    EXPECT_TRUE(c.peerClosed());
  }
  auto old = test::exchange(server_.port(), simpleRequest("OPTIONS", "*", "", "HTTP/1.0"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 400);
  EXPECT_FALSE(old->header("Connection"));
}

TEST_F(RouterTest, ConnectIsNotRedirected) {
  auto r = test::exchange(server_.port(), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(kLandingPage));
}

TEST_F(RouterTest, HeadOfLandingPageHasHeadersOnly) {
  test::RawConnection c(server_.port());
  // Both requests go out at once on one connection. Body bytes sent after the HEAD headers would
  // be read as the start of the second response, so getting "write" there shows that none were
  // sent.
  ASSERT_TRUE(c.send(simpleRequest("HEAD", "/") + simpleRequest("GET", "/write")));
  auto head = c.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  // The length is that of the body a GET would return, here 20, though no body follows.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(kLandingPage.size()));
  EXPECT_EQ(c.readResponse()->body, "write");
}

TEST(Router, LaterRouteReplacesEarlierAndNoRootGives404) {
  Router router(RouteTable{{"/write", named("old")}, {"/write", named("new")}});
  test::TestServer server(router.handler());
  EXPECT_EQ(test::exchange(server.port(), simpleRequest("GET", "/write"))->body, "new");
  EXPECT_EQ(test::exchange(server.port(), simpleRequest("GET", "/other"))->status, 404);
}

}  // namespace
}  // namespace lpa
