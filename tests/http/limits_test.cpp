// The limits and time-outs of the front end on an in-process server whose
// time-outs and budget are made short or small through its settings.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::simpleRequest;
using test::TestServer;

void bodySize(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readBody();
  (void)w.write(body ? std::to_string(body->size()) : "error " + body.error().message);
}

// True when the server closes the connection within `within`.
bool closedWithin(RawConnection& c, std::chrono::milliseconds within) {
  auto start = std::chrono::steady_clock::now();
  bool closed = c.peerClosed();
  return closed && std::chrono::steady_clock::now() - start < within;
}

TEST(FrontEndLimits, HalfRequestsAreClosedAfterTheHeaderTimeOut) {
  http::ConnectionSettings s;
  s.headerTimeout = 300ms;
  TestServer server(bodySize, s);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port(), 10));
    ASSERT_TRUE(slow.back()->send("GET /half-a-requ"));
  }
  for (auto& c : slow) EXPECT_TRUE(closedWithin(*c, 5s));
  // An idle keep-alive connection is not a slow request: it stays open past
  // the header time-out and serves its next request.
  RawConnection idle(server.port(), 10);
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/")));
  ASSERT_TRUE(idle.readResponse());
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/")));
  auto r = idle.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(FrontEndLimits, StalledBodyEndsTheConnectionAndTheHandlerSeesIt) {
  http::ConnectionSettings s;
  s.bodyStallTimeout = 1000ms;
  std::promise<std::string> seen;
  TestServer server(
      [&](http::ResponseWriter& w, http::Request& r) {
        auto body = r.readBody();
        seen.set_value(body ? "ok" : body.error().message);
        (void)w.write("x");
      },
      s);
  RawConnection c(server.port(), 10);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nsome"));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().rfind("read request body: ", 0), 0u);
  while (c.readResponse()) {
  }
  EXPECT_TRUE(c.peerClosed());
}

TEST(FrontEndLimits, BodyLimitAppliesToAnnouncedAndChunkedBodies) {
  http::ConnectionSettings s;
  s.bodyLimit = 1000;
  TestServer server(bodySize, s);
  // At the limit: served.
  auto ok = test::exchange(server.port(),
                           "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "1000");
  // Announced larger, with 100-continue: 413 at once, no "100 Continue".
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header("Connection"), "close");
  // Chunked growing past it.
  std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "190\r\n" + std::string(400, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  auto grown = test::exchange(server.port(), chunked);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 413);
  EXPECT_EQ(test::exchange(server.port(), simpleRequest("GET", "/"))->status, 200);
}

TEST(FrontEndLimits, BodiesBeyondTheSharedBudgetWaitThen503) {
  http::ConnectionSettings s;
  s.bodyBudget = 1000;
  s.budgetWait = 300ms;
  TestServer server(bodySize, s);
  // One request holds the whole budget while its body is slow to come.
  RawConnection holder(server.port(), 10);
  ASSERT_TRUE(holder.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nfirst"));
  std::this_thread::sleep_for(100ms);
  auto refused = test::exchange(server.port(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // A request that waits for less than the wait time is served once the
  // budget comes back.
  RawConnection waiting(server.port(), 10);
  ASSERT_TRUE(waiting.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(holder.send(std::string(995, 'x')));
  EXPECT_EQ(holder.readResponse()->body, "1000");
  auto served = waiting.readResponse();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "10");
  // Requests without a body need no budget.
  EXPECT_EQ(test::exchange(server.port(), simpleRequest("GET", "/"))->status, 200);
}

// Budget is held for the bytes that came, not for the length announced:
// bodies that announce much and send little leave room for the others.
TEST(FrontEndLimits, AnnouncedLengthReservesNoBudget) {
  http::ConnectionSettings s;
  s.bodyBudget = 64 * 1024;
  s.budgetWait = 300ms;
  TestServer server(bodySize, s);
  // A 10,000-byte body on a connection of its own, served in time.
  auto expectServedBeside = [&](char fill) {
    auto served = test::exchange(
        server.port(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, fill));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "10000");
  };
  std::vector<std::unique_ptr<RawConnection>> announcing;
  for (int i = 0; i < 8; ++i) {
    announcing.push_back(std::make_unique<RawConnection>(server.port(), 10));
    ASSERT_TRUE(announcing.back()->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nab"));
  }
  std::this_thread::sleep_for(100ms);
  expectServedBeside('x');
  // Once they are gone, a body larger than the whole budget is still
  // received, growing into all of it.
  announcing.clear();
  auto large = test::exchange(
      server.port(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'y'));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body, "100000");

  // The same for the next request of a busy connection, which the worker
  // that answered reads: a length within the budget reserves none of it.
  RawConnection busy(server.port(), 10);
  ASSERT_TRUE(busy.send(simpleRequest("GET", "/")));
  ASSERT_TRUE(busy.readResponse());
  ASSERT_TRUE(busy.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\nab"));
  std::this_thread::sleep_for(100ms);
  expectServedBeside('z');
}

// A body that keeps coming but too slowly, or not completely in time, ends
// its connection; the handler sees which limit it met. A steady sender above
// the minimum rate is served.
TEST(FrontEndLimits, SlowBodiesAreCutByRateOrDeadline) {
  struct Case {
    const char* what;
    int piece;  // bytes sent every 50 ms
    int total;  // announced length
    std::string seen;
    int stopAt = 0;  // bytes after which nothing more is sent; 0: no stop
  };
  const Case cases[] = {
      {"trickle below the rate", 5, 100000, "read request body: body bytes arrive slower than 1000 bytes per second"},
      {"fast enough, too long", 400, 100000, "read request body: body not complete within 1500 ms"},
      {"steady above the rate", 200, 2000, "2000"},
      // What came before does not count: a window without its share cuts
      // the body (long before the pause time-out or the deadline).
      {"fast, then stops", 400, 100000, "read request body: body bytes arrive slower than 1000 bytes per second", 1600},
  };
  http::ConnectionSettings s;
  s.bodyMinRate = 1000;
  s.bodyRateGrace = 300ms;
  s.bodyRateWindow = 300ms;
  s.bodyDeadline = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<std::string> seen;
    TestServer server(
        [&](http::ResponseWriter& w, http::Request& r) {
          auto body = r.readBody();
          seen.set_value(body ? std::to_string(body->size()) : body.error().message);
          (void)w.write("x");
        },
        s);
    RawConnection conn(server.port(), 10);
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.total) + "\r\n\r\n"));
    auto f = seen.get_future();
    for (int sent = 0; sent < c.total && f.wait_for(50ms) != std::future_status::ready; sent += c.piece) {
      if (c.stopAt > 0 && sent >= c.stopAt) continue;
      if (!conn.send(std::string(static_cast<size_t>(c.piece), 'b'))) break;
    }
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.seen);
  }
}

// The request that follows an answer on a keep-alive connection at once is
// read by the worker that sent the answer while it keeps coming, else by the
// I/O thread, which goes on with a body the worker began: either way with
// every rule of a first request. Each second request below is sent right
// after the first answer arrives.
TEST(FrontEndLimits, NextRequestOnABusyConnectionKeepsEveryRule) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // the second request, sent 20 ms apart
    int status;
    std::string body;            // expected answer body; empty: not checked
    std::vector<int> gaps = {};  // milliseconds before each piece after the first, if not 20
  };
  const std::string big(70000, 'h');
  const Case cases[] = {
      {"whole", {simpleRequest("GET", "/")}, 200, "0"},
      {"header in two pieces", {"GET / HTTP/1.1\r\nHo", "st: t\r\n\r\n"}, 200, "0"},
      {"body at hand", {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"}, 200, "5"},
      {"body still coming", {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhello", "world"}, 200, "10"},
      {"body in quick pieces",
       {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\nab", "cdef", "ghij", "kl"},
       200,
       "12",
       {1, 1, 1}},
      {"body begun at once, then a pause",
       {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\nab", "cdef", "ghij", "kl"},
       200,
       "12",
       {1, 40, 1}},
      {"body that stops",
       {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\nab", "cdef"},
       200,
       "error read request body: no body bytes for 1000 ms",
       {1}},
      {"chunked", {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200, "3"},
      {"body over the limit",
       {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x')},
       413,
       ""},
      {"field over the limit", {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n"}, 431, ""},
      {"malformed", {"GET / HTTP/1.1\r\nHost t\r\n\r\n"}, 400, ""},
      // With 1,000 of the 1,200 budget bytes held by another request.
      {"body over the free budget",
       {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'y')},
       503,
       ""},
  };
  http::ConnectionSettings s;
  s.bodyLimit = 1500;
  s.bodyBudget = 1200;  // a chunked body's first step is the body limit here
  s.budgetWait = 200ms;
  s.bodyStallTimeout = 1000ms;
  TestServer server(bodySize, s);
  std::unique_ptr<RawConnection> holder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status == 503) {
      holder = std::make_unique<RawConnection>(server.port(), 10);
      ASSERT_TRUE(holder->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nfirst"));
      std::this_thread::sleep_for(100ms);
    }
    RawConnection conn(server.port(), 10);
    ASSERT_TRUE(conn.send(simpleRequest("GET", "/")));
    ASSERT_TRUE(conn.readResponse());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(i <= c.gaps.size() ? c.gaps[i - 1] : 20));
      ASSERT_TRUE(conn.send(c.pieces[i]));
    }
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// A client that stops reading the answer does not hold a worker for ever.
TEST(FrontEndLimits, ResponseThatIsNotTakenFailsAfterTheWriteTimeOut) {
  http::ConnectionSettings s;
  s.writeStallTimeout = 300ms;
  std::promise<std::string> outcome;
  TestServer server(
      [&](http::ResponseWriter& w, http::Request&) {
        const std::string piece(64 * 1024, 'w');
        for (int i = 0; i < 4096; ++i) {
          if (Status st = w.write(piece); !st) {
            outcome.set_value(st.error().message);
            return;
          }
        }
        outcome.set_value("no error");
      },
      s);
  RawConnection c(server.port(), 10);
  ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "write to client: timed out");
}

// Under many connections a handler marked to run inline is answered on the
// I/O threads, without a worker; a client that pipelines requests and reads
// no answer holds none of those threads: the others are still answered, and
// its connection ends after the write time-out.
TEST(FrontEndLimits, InlineHandlersNeverWaitForAClient) {
  http::ConnectionSettings s;
  s.writeStallTimeout = 2s;
  s.runsInline = [](std::string_view path) { return path == "/inline"; };
  auto l = http::Listener::listen("127.0.0.1:0", s);
  ASSERT_TRUE(l);
  auto& listener = **l;
  std::thread serving([&] {
    (void)listener.serve([](http::ResponseWriter& w, http::Request& r) {
      (void)w.write(std::string(r.path() == "/inline" ? 64 * 1024 : 10, 'x'));
    });
  });
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (size_t i = 0; i < http::kInlineMinConnections + 4; ++i)
    conns.push_back(std::make_unique<RawConnection>(listener.port(), 20));
  // Far more answer bytes than the socket buffers between the two ends hold.
  RawConnection hostile(listener.port(), 20);
  std::string flood;
  for (int i = 0; i < 512; ++i) flood += simpleRequest("GET", "/inline");
  ASSERT_TRUE(hostile.send(flood));
  const auto flooded = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  for (int round = 0; round < 3; ++round) {
    for (auto& c : conns) ASSERT_TRUE(c->send(simpleRequest("GET", "/inline")));
    for (auto& c : conns) {
      auto r = c->readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body.size(), 64u * 1024);
    }
  }
  // Sooner than the write time-out, which an I/O thread waiting for the
  // hostile client would have waited first.
  EXPECT_LT(std::chrono::steady_clock::now() - flooded, 1500ms);
  EXPECT_EQ(listener.workerThreads(), 0u);
  // Past the write time-out, what the server had sent arrives, then the end.
  std::this_thread::sleep_until(flooded + 3s);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;) {
    pollfd p{hostile.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ended = ::recv(hostile.fd(), buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(ended);
  listener.stop();
  serving.join();
}

// Workers grow with requests in progress and end when idle; idle
// connections hold none.
TEST(FrontEndLimits, WorkersFollowRequestsNotConnections) {
  http::ConnectionSettings s;
  s.workerIdle = 200ms;
  std::atomic<int> inside{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  auto l = http::Listener::listen("127.0.0.1:0", s);
  ASSERT_TRUE(l);
  auto& listener = **l;
  std::thread serving([&] {
    (void)listener.serve([&](http::ResponseWriter& w, http::Request&) {
      ++inside;
      go.wait();
      (void)w.write("done");
    });
  });
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(listener.port()));
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<RawConnection>(listener.port()));
    ASSERT_TRUE(busy.back()->send(simpleRequest("GET", "/")));
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (inside < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(inside.load(), 8);
  EXPECT_EQ(listener.workerThreads(), 8u);
  release.set_value();
  for (auto& c : busy) EXPECT_EQ(c->readResponse()->body, "done");
  until = std::chrono::steady_clock::now() + 10s;
  while (listener.workerThreads() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(listener.workerThreads(), 0u);
  listener.stop();
  serving.join();
}

// A listener that breaks while serving ends serve() with the failure, so that
// start-up can report it.
TEST(FrontEndLimits, BrokenListenerEndsServingWithItsError) {
  auto l = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto& listener = **l;
  std::promise<Status> outcome;
  std::thread serving([&] { outcome.set_value(listener.serve(bodySize)); });
  ASSERT_TRUE(test::exchange(listener.port(), simpleRequest("GET", "/")));
  // Find the listening socket and break it under the listener.
  int listenFd = -1;
  for (int fd = 3; fd < 4096 && listenFd < 0; ++fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && ntohs(a.sin_port) == listener.port()) {
      listenFd = fd;
    }
  }
  ASSERT_GE(listenFd, 0);
  ::shutdown(listenFd, SHUT_RDWR);
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "serve() went on after its listener broke";
  Status st = f.get();
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.error().message.rfind("accept tcp 127.0.0.1:0: ", 0), 0u) << st.error().message;
  EXPECT_EQ(st.error().message.find("listener stopped"), std::string::npos) << st.error().message;
  serving.join();
}

}  // namespace
}  // namespace lpa
