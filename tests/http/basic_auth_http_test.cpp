// Basic authentication on a real listener over loopback: the gate's answer,
// and what a refused request does not cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "http/basic_auth.h"
#include "support/basic_credentials.h"
#include "support/bcrypt_hash.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

using test::basicAuthorizationLine;
using test::bcryptHash;
using test::RawConnection;
using test::simpleRequest;
using test::TestServer;

// A server whose one user is alice:secret, counting the requests its
// handler sees and those the front end refuses.
struct AuthServer {
  AuthServer()
      : users(std::make_shared<const http::BasicAuthenticator::Users>(
            http::BasicAuthenticator::Users{{"alice", bcryptHash("secret")}})) {
    http::ConnectionSettings s;
    s.gateFor = [this](const auto&) { return gates.forUsers(users); };
    s.onRefused = [this](std::string_view target, int status) {
      std::lock_guard lock(m);
      refused.emplace_back(std::string(target), status);
    };
    server.emplace(
        [this](http::ResponseWriter& w, http::Request& r) {
          ++handled;
          auto body = r.readBody();
          (void)w.write("ok " + std::to_string(body ? body->size() : 0));
        },
        s);
  }
  std::vector<std::pair<std::string, int>> refusals() {
    std::lock_guard lock(m);
    return refused;
  }

  http::BasicAuthGates gates;
  std::shared_ptr<const http::BasicAuthenticator::Users> users;
  std::atomic<int> handled{0};
  std::mutex m;
  std::vector<std::pair<std::string, int>> refused;
  std::optional<TestServer> server;
};

TEST(BasicAuthHttp, RefusedRequestsAreAnswered401AndNeverHandled) {
  AuthServer s;
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool keeps = true;  // the connection serves a next request after the answer
  };
  const std::string post = "POST /write HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n";
  const Case cases[] = {
      {"no credentials", simpleRequest("GET", "/metrics"), 401},
      {"wrong password", simpleRequest("GET", "/", basicAuthorizationLine("alice:wrong")), 401},
      {"unknown user", simpleRequest("GET", "/read", basicAuthorizationLine("bob:secret")), 401},
      {"malformed base64", simpleRequest("GET", "/x", "Authorization: Basic ***\r\n"), 401},
      {"colon-split user", simpleRequest("GET", "/x", basicAuthorizationLine("alice:x:secret")), 401},
      {"user with NUL", simpleRequest("GET", "/x", basicAuthorizationLine(std::string("alice\0:secret", 13))), 401},
      // The body is announced but never sent: the answer does not wait for it.
      {"body here", post.substr(0, post.size() - 9) + "3\r\n" + basicAuthorizationLine("alice:wrong") + "\r\nabc", 401},
      // The body is announced but never sent: the answer does not wait for
      // it, and the connection ends without reading it.
      {"body not read", post + basicAuthorizationLine("alice:wrong") + "\r\n", 401, false},
      {"HTTP/1.0", simpleRequest("GET", "/x", "", "HTTP/1.0"), 401, false},
      {"header too large", simpleRequest("GET", "/x", "Authorization: Basic " + std::string(1 << 20, 'A') + "\r\n"),
       431, false},
  };
  for (const Case& c : cases) {
    RawConnection conn(s.server->port(), 10);
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r->header("Www-Authenticate"), "Basic") << c.what;
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << c.what;
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << c.what;
      EXPECT_EQ(r->body, "Unauthorized\n") << c.what;
    }
    if (!c.keeps) {
      EXPECT_TRUE(conn.peerClosed()) << c.what;
      continue;
    }
    ASSERT_TRUE(conn.send(simpleRequest("GET", "/next", basicAuthorizationLine("alice:secret")))) << c.what;
    auto next = conn.readResponse();
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(next->status, 200) << c.what;
  }
  // Only the next requests got to the handler.
  EXPECT_EQ(s.handled, std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.keeps; }));
  auto refused = s.refusals();
  ASSERT_EQ(refused.size(), std::size(cases));
  EXPECT_EQ(refused[0], (std::pair<std::string, int>("/metrics", 401)));
  EXPECT_EQ(refused[7], (std::pair<std::string, int>("/write", 401)));
  EXPECT_EQ(refused.back().second, 431);
}

TEST(BasicAuthHttp, AuthenticatedRequestsAreServedOnKeptConnectionsBesideRefusals) {
  AuthServer s;
  RawConnection good(s.server->port(), 10);
  const std::string auth = basicAuthorizationLine("alice:secret");
  for (int i = 0; i < 20; ++i) {
    // Alternately with and without a body, some sent back to back, so that
    // the worker's look at the next request is taken too.
    std::string req = i % 2 == 0 ? simpleRequest("GET", "/metrics", auth)
                                 : "POST /write HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 5\r\n\r\nhello";
    ASSERT_TRUE(good.send(i % 5 == 0 ? req + req : req));
    for (int k = 0; k < (i % 5 == 0 ? 2 : 1); ++k) {
      auto r = good.readResponse();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200) << i;
      EXPECT_EQ(r->body, i % 2 == 0 ? "ok 0" : "ok 5") << i;
    }
    RawConnection bad(s.server->port(), 10);
    ASSERT_TRUE(bad.send(simpleRequest("GET", "/metrics", basicAuthorizationLine("alice:wrong"))));
    EXPECT_EQ(bad.readResponse()->status, 401);
  }
  // A refused request pipelined after a served one on the same connection.
  ASSERT_TRUE(good.send(simpleRequest("GET", "/a", auth) + simpleRequest("GET", "/b")));
  EXPECT_EQ(good.readResponse()->status, 200);
  EXPECT_EQ(good.readResponse()->status, 401);
  EXPECT_EQ(s.handled, 25);
}

}  // namespace
}  // namespace lpa
