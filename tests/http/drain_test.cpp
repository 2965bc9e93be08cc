// The listener's graceful stop over real HTTP: what drain() closes at once,
// what it lets finish, and when serve() returns.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http/listener.h"
#include "support/raw_http.h"

namespace lpa {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::simpleRequest;

// Waits up to 5 s for `done`.
template <typename F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A listener serving `handler` on a thread of its own; serve()'s outcome
// comes through `outcome`. Stopped and joined at the end, also when a check
// fails halfway.
struct Served {
  explicit Served(http::Handler handler) {
    auto made = http::Listener::listen("127.0.0.1:0");
    if (!made) {
      ADD_FAILURE() << made.error().message;
      return;
    }
    listener = std::move(*made);
    outcome = served.get_future();
    thread = std::thread([this, h = std::move(handler)]() mutable { served.set_value(listener->serve(std::move(h))); });
  }
  ~Served() {
    if (listener) listener->stop();
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return listener ? listener->port() : 0; }

  std::unique_ptr<http::Listener> listener;
  std::promise<Status> served;
  std::future<Status> outcome;
  std::thread thread;
};

TEST(ListenerDrain, RequestsInProgressFinishIdleConnectionsCloseAndServeReturnsOk) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Served server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path() == "/slow") {
      entered.set_value();
      released.wait();
    }
    (void)w.write(std::string(r.path()));
  });
  // Let go when the test ends, whatever happened (before the listener
  // waits for its handlers).
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaseAtEnd{release};
  ASSERT_TRUE(server.listener);
  auto& listener = server.listener;
  auto& outcome = server.outcome;
  const uint16_t port = server.port();

  RawConnection idle(port, 5);
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/first")));
  ASSERT_TRUE(idle.readResponse());
  RawConnection serving1(port, 5);  // its request is in the handler
  ASSERT_TRUE(serving1.send(simpleRequest("GET", "/slow")));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  RawConnection reading(port, 5);  // its request is arriving
  ASSERT_TRUE(reading.send("GET /reading HTTP/1.1\r\nHo"));
  ASSERT_TRUE(eventually([&] { return listener->openConnections() == 3; }));

  listener->drain();
  listener->drain();  // a second call does nothing

  // The port is given up at once; the idle connection is closed at once.
  RawConnection late(port, 5);
  EXPECT_FALSE(late.connected());
  EXPECT_TRUE(idle.peerClosed());
  EXPECT_TRUE(eventually([&] { return listener->openConnections() == 2; }));
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);

  // The request being read is served, and its answer ends the connection.
  ASSERT_TRUE(reading.send("st: t\r\n\r\n"));
  auto r = reading.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/reading");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(reading.peerClosed());
  EXPECT_TRUE(eventually([&] { return listener->openConnections() == 1; }));
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);

  // So is the one in the handler; then serve() returns ok.
  release.set_value();
  r = serving1.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/slow");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(serving1.peerClosed());
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  Status st = outcome.get();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(listener->openConnections(), 0u);
  listener->stop();  // still safe afterwards
}

// Draining with no connection open: serve() returns ok at once, and the
// port may be bound again.
TEST(ListenerDrain, WithNoConnectionServeReturnsAtOnceAndThePortIsFree) {
  Served server([](http::ResponseWriter&, http::Request&) {});
  ASSERT_TRUE(server.listener);
  auto probe = test::exchange(server.port(), simpleRequest("GET", "/", "Connection: close\r\n"));
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return server.listener->openConnections() == 0; }));
  server.listener->drain();
  auto again = http::Listener::listen("127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(again) << again.error().message;
  ASSERT_EQ(server.outcome.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server.outcome.get());
}

}  // namespace
}  // namespace lpa
