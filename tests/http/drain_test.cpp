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

TEST(ListenerDrain, RequestsInProgressFinishIdleConnectionsCloseAndServeReturnsOk) {
  auto made = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(made) << made.error().message;
  std::unique_ptr<http::Listener> listener = std::move(*made);
  const uint16_t port = listener->port();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::promise<Status> served;
  auto outcome = served.get_future();
  std::thread serving([&] {
    served.set_value(listener->serve([&](http::ResponseWriter& w, http::Request& r) {
      if (r.path() == "/slow") {
        entered.set_value();
        released.wait();
      }
      (void)w.write(std::string(r.path()));
    }));
  });

  RawConnection idle(port, 5);
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/first")));
  ASSERT_TRUE(idle.readResponse());
  RawConnection serving1(port, 5);  // its request is in the handler
  ASSERT_TRUE(serving1.send(simpleRequest("GET", "/slow")));
  entered.get_future().wait();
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
  serving.join();
  listener->stop();  // still safe afterwards
}

// Draining with no connection open: serve() returns ok at once, and the
// port may be bound again.
TEST(ListenerDrain, WithNoConnectionServeReturnsAtOnceAndThePortIsFree) {
  auto made = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(made);
  std::unique_ptr<http::Listener> listener = std::move(*made);
  std::promise<Status> served;
  auto outcome = served.get_future();
  std::thread serving([&] { served.set_value(listener->serve([](http::ResponseWriter&, http::Request&) {})); });
  auto probe = test::exchange(listener->port(), simpleRequest("GET", "/", "Connection: close\r\n"));
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
  listener->drain();
  auto again = http::Listener::listen("127.0.0.1:" + std::to_string(listener->port()));
  EXPECT_TRUE(again) << again.error().message;
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  serving.join();
}

}  // namespace
}  // namespace lpa
