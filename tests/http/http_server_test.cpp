/*
 * Exercises the HTTP server and its listener over real connections, largely with hand-written
 * request bytes, and checks what comes back. In the server tests a handler runs on the server's
 * side while the test thread plays the client, through a RawConnection when the connection itself
 * matters or test::exchange for a single request. Handlers capture test locals by reference, and
 * promises or a mutex carry results between the two sides. The last tests call the address
 * splitter and the listener directly, without a TestServer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/listen_address.h"
#include "http/listener.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

using test::RawConnection;
using test::simpleRequest;
using test::TestServer;

// Answers "<method> <target>" and echoes the body it reads.
void echo(http::ResponseWriter& w, http::Request& r) {
  // A request without a body reads as empty, not as an error, so its answer ends in a space: "GET
  // /a ". A failed read would give "GET /a error".
  auto body = r.readBody();
  w.setHeader("Content-Type", "text/plain");
  (void)w.write(std::string(r.method()) + " " + std::string(r.target()) + (body ? " " + *body : " error"));
}

TEST(HttpServer, KeepAliveServesRequestsInTurnWithDateAndLength) {
  TestServer server(echo);
  // The one connection serves the whole test, so a server that closed after an answer would fail
  // the next read.
  RawConnection c(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(simpleRequest("GET", "/n" + std::to_string(i))));
    auto r = c.readResponse();
    ASSERT_TRUE(r) << "connection closed after request " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->body, "GET /n" + std::to_string(i) + " ");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    auto date = r->header("Date");
    ASSERT_TRUE(date);
    EXPECT_TRUE(date->ends_with(" GMT")) << *date;
    // HTTP/1.1 connections persist by default, so the answer need not say so.
    EXPECT_FALSE(r->header("Connection"));
  }
  // Two requests sent back to back (pipelined) are answered in order.
  ASSERT_TRUE(c.send(simpleRequest("GET", "/a") + simpleRequest("GET", "/b")));
  EXPECT_EQ(c.readResponse()->body, "GET /a ");
  EXPECT_EQ(c.readResponse()->body, "GET /b ");
}

TEST(HttpServer, HeadSendsHeadersOnly) {
  TestServer server(echo);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(simpleRequest("HEAD", "/x")));
  // The length announced is that of the body a GET-like answer would have, yet no body bytes
  // follow, so the reader has to be told not to wait for them.
  auto head = c.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "8");  // "HEAD /x "
  // A body sent after the HEAD headers would corrupt this next answer.
  ASSERT_TRUE(c.send(simpleRequest("GET", "/y")));
  auto get = c.readResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET /y ");
}

TEST(HttpServer, Http10ClosesUnlessKeepAliveAsked) {
  TestServer server(echo);
  {
    RawConnection c(server.port());
    // An HTTP/1.0 request that does not ask for keep-alive is answered and then closed.
    ASSERT_TRUE(c.send(simpleRequest("GET", "/", "", "HTTP/1.0")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET / ");
    EXPECT_TRUE(c.peerClosed());
  }
  {
    RawConnection c(server.port());
    // The second round shows that the connection really stays open, not just that the header
    // claims it.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send(simpleRequest("GET", "/", "Connection: keep-alive\r\n", "HTTP/1.0")));
      auto r = c.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header("Connection"), "keep-alive");
    }
  }
  {
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(simpleRequest("GET", "/", "Connection: close\r\n")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.peerClosed());
  }
}

TEST(HttpServer, RequestBodiesAreReadOnDemand) {
  TestServer server([](http::ResponseWriter& w, http::Request& r) {
    // This branch returns without calling readBody, which leaves the request's body bytes in the
    // stream for the server to deal with.
    if (r.path() == "/ignore") {
      (void)w.write("ignored");
      return;
    }
    echo(w, r);
  });
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST /len HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(c.readResponse()->body, "POST /len hello");
  ASSERT_TRUE(
      c.send("POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  EXPECT_EQ(c.readResponse()->body, "POST /chunked abcdefg");
  // A body the handler leaves unread is skipped; the connection goes on.
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nunread"));
  EXPECT_EQ(c.readResponse()->body, "ignored");
  ASSERT_TRUE(c.send(simpleRequest("GET", "/after")));
  EXPECT_EQ(c.readResponse()->body, "GET /after ");
  // Requests sent back to back: reading one body takes nothing of the next.
  ASSERT_TRUE(
      c.send("POST /one HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
             "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\ndefg"
             "POST /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"));
  EXPECT_EQ(c.readResponse()->body, "POST /one abc");
  EXPECT_EQ(c.readResponse()->body, "POST /two defg");
  EXPECT_EQ(c.readResponse()->body, "POST /three hi");

  // A large body has no size limit.
  std::string big(5 << 20, 'z');
  ASSERT_TRUE(
      c.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big));
  EXPECT_EQ(c.readResponse()->body, "POST /big " + big);
}

TEST(HttpServer, BodyCutShortIsAnErrorForTheHandler) {
  // The handler writes to this promise, so it is declared before the server and destroyed after
  // it.
  std::promise<std::string> seen;
  TestServer server([&](http::ResponseWriter&, http::Request& r) {
    auto body = r.readBody();
    seen.set_value(body ? "ok" : body.error().message);
  });
  {
    RawConnection c(server.port());
    // Five of the promised 100 bytes arrive. The half-close below then ends the stream, so
    // readBody fails instead of waiting for the other 95, while the client's reading side stays
    // open.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nshort"));
    ::shutdown(c.fd(), SHUT_WR);
    auto f = seen.get_future();
    // Blocks until the handler has run, which keeps the client connection open for that long.
    std::string err = f.get();
    EXPECT_NE(err, "ok");
    EXPECT_EQ(err.rfind("read request body: ", 0), 0u) << err;
  }
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer server(echo);
  RawConnection c(server.port());
  // Only the headers go out here. The two body bytes are held back until the interim answer has
  // arrived, as a client that sends this Expect header does.
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("ok"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /e ok");
}

TEST(HttpServer, LargeResponsesAreStreamed) {
  // Each write is 10,001 bytes, the piece plus one digit, so 30 writes make 300,030 bytes. The
  // changing digit makes a lost or swapped piece show up in the comparison.
  const std::string piece(10000, 'p');
  TestServer server([&](http::ResponseWriter& w, http::Request&) {
    for (int i = 0; i < 30; ++i) {
      if (!w.write(piece + std::to_string(i % 10))) return;
    }
  });
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += piece + std::to_string(i % 10);

  RawConnection c(server.port());
  for (int i = 0; i < 2; ++i) {  // chunked keeps the connection usable
    ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chunked);
    // The headers leave before the handler has finished, when the total length is not yet known,
    // so chunked framing marks the end instead.
    EXPECT_FALSE(r->header("Content-Length"));
    EXPECT_EQ(r->body, expected);
  }
  // HTTP/1.0 has no chunking: the body ends with the connection.
  RawConnection old(server.port());
  // Keep-alive is asked for but cannot be granted: with neither a length nor chunks, closing is
  // the only way to mark the end of the body.
  ASSERT_TRUE(old.send(simpleRequest("GET", "/", "Connection: keep-alive\r\n", "HTTP/1.0")));
  auto r = old.readResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, expected);
}

TEST(HttpServer, WriteFailureReachesTheHandlerWhenStreaming) {
  std::promise<void> clientGone;
  std::promise<std::string> outcome;
  TestServer server([&](http::ResponseWriter& w, http::Request&) {
    // Holds the handler back until the client has closed its socket, so that the writes below go
    // to a peer that has left.
    clientGone.get_future().wait();
    const std::string piece(64 * 1024, 'w');
    // The first writes may still succeed, because the kernel accepts data before it learns that
    // the peer is gone. The loop therefore goes on until an error surfaces, with a bound of
    // 100,000 pieces of 64 KiB.
    for (int i = 0; i < 100000; ++i) {
      Status st = w.write(piece);
      if (!st) {
        outcome.set_value(st.error().message);
        // Leaving here matters beyond saving time: setting the promise a second time would throw.
        return;
      }
    }
    // Without this the test would wait forever on the future if no write failed; now it fails on
    // the text instead.
    outcome.set_value("no error");
  });
  {
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
    // Make sure the request was taken before the client leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Comes after the block above, whose end destroys the connection. Released earlier, the handler
  // could write to a client that is still there.
  clientGone.set_value();
  std::string err = outcome.get_future().get();
  EXPECT_EQ(err.rfind("write to client: ", 0), 0u) << err;
}

TEST(HttpServer, StatusIsFixedOnceAndHeadersThereafter) {
  TestServer server([](http::ResponseWriter& w, http::Request& r) {
    w.setHeader("X-One", "a");
    w.setHeader("x-one", "b");                     // names are case-insensitive: replaces
    w.setHeader("X-Split", "a\r\nX-Injected: 1");  // would read as two fields: not sent
    if (r.path() == "/twice") {
      w.writeHeader(201);
      w.writeHeader(500);  // ignored (noted on stderr)
      w.setHeader("X-Late", "ignored");
      (void)w.write("body");
    } else if (r.path() == "/nobody") {
      w.writeHeader(204);
      // A 204 answer has no body, so the write is refused and the handler is told.
      EXPECT_FALSE(w.write("x").isOk());
    } else {
      (void)w.write("implicit 200");
      w.writeHeader(404);  // too late
    }
  });
  auto twice = test::exchange(server.port(), simpleRequest("GET", "/twice"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 201);
  // The second setHeader, spelled in lower case, replaced the value "a" instead of adding a field.
  EXPECT_EQ(twice->header("X-One"), "b");
  EXPECT_FALSE(twice->header("X-Late"));
  EXPECT_FALSE(twice->header("X-Split"));
  EXPECT_FALSE(twice->header("X-Injected"));
  EXPECT_EQ(twice->body, "body");

  auto implicit = test::exchange(server.port(), simpleRequest("GET", "/"));
  ASSERT_TRUE(implicit);
  EXPECT_EQ(implicit->status, 200);
  EXPECT_EQ(implicit->body, "implicit 200");

  RawConnection c(server.port());
  // Both requests share a connection, so a stray body byte after the 204 would be read as the
  // start of the second answer and spoil it.
  ASSERT_TRUE(c.send(simpleRequest("GET", "/nobody") + simpleRequest("GET", "/")));
  auto none = c.readResponse();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_FALSE(none->header("Content-Length"));
  EXPECT_EQ(c.readResponse()->body, "implicit 200");
}

TEST(HttpServer, SecondStatusIsNotedOnStderrWithLocalDateAndTime) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Keeps the real stderr under another descriptor while descriptor 2 points at the pipe. The
  // server shares this process, so its notes land in the pipe too.
  int saved = ::dup(2);
  ::dup2(p[1], 2);
  {
    TestServer server([](http::ResponseWriter& w, http::Request&) {
      w.writeHeader(202);
      w.writeHeader(500);
    });
    auto r = test::exchange(server.port(), simpleRequest("GET", "/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(p[1]);
  std::string err;
  char buf[4096];
  // The loop ends at end of file, which comes only when no write end is left open. That is why
  // descriptor 2 is restored and p[1] closed first; otherwise the read would block once the pipe
  // is empty.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // The line has to name the refused status, 500, and not the 202 that was sent.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*500.*\n$)"))) << err;
  EXPECT_EQ(err.find("ts="), std::string::npos);  // not a structured log line
}

TEST(HttpServer, MalformedRequestsGet400AndTheServerGoesOn) {
  TestServer server(echo);
  // Each entry breaks a different part: the request line, the version, a header field, the length
  // and a chunk size. The last has well-formed headers, so its error shows only once the body is
  // read.
  const std::vector<std::string> bad = {
      "garbage\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& req : bad) {
    // A new connection for each case, since the server closes after a malformed request.
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(req));
    auto r = c.readResponse();
    ASSERT_TRUE(r) << req;
    // A malformed chunk size is the client's fault too: 400, not the
    // handler's 500 for a body it could not read.
    EXPECT_EQ(r->status, 400) << req;
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.peerClosed()) << req;
  }
  // Oversized header block.
  RawConnection c(server.port());
  // The field is 2 MiB of otherwise valid text, so it is refused for its size and gets 431 rather
  // than 400.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);

  auto ok = test::exchange(server.port(), simpleRequest("GET", "/still"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "GET /still ");
}

// Requests with random bytes changed: whatever the server makes of them, it
// answers or closes, and keeps serving.
TEST(HttpServer, MangledRequestsNeverBreakTheServer) {
  TestServer server(echo);
  // Carries a query, a length and chunked framing together, so a random edit can hit any of them.
  const std::string valid =
      "POST /write?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nbody\r\n0\r\n\r\n";
  // The fixed seed gives the same sequence of edits on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    std::string req = valid;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // At most four edits are made to a much longer text, so the size cannot reach zero here and
      // the remainder is defined.
      size_t at = rng() % req.size();
      switch (rng() % 3) {
        case 0:
          req[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          req.erase(at, 1);
          break;
        default:
          // The literal has nine characters, and index 9 picks its terminating null, so all ten
          // values are in range. A null byte comes up at index 4 as well as at 9.
          req.insert(at, 1, "\r\n :\0-9aF"[rng() % 10]);
      }
    }
    RawConnection c(server.port(), 5);
    ASSERT_TRUE(c.connected());
    c.send(req);
    ::shutdown(c.fd(), SHUT_WR);  // no more bytes: the server must not wait for any
    // A mangled text may read as more than one request, so answers are taken until none is left.
    // Their status is not checked, since an edit may leave the request acceptable.
    while (c.readResponse()) {
    }
  }
  auto ok = test::exchange(server.port(), simpleRequest("GET", "/alive"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "GET /alive ");
}

TEST(HttpServer, HandlerExceptionGives500) {
  TestServer server([](http::ResponseWriter&, http::Request& r) {
    // Any other path returns without writing anything, which is answered with 200. The second
    // exchange below uses that to show the server outlived the exception.
    if (r.path() == "/throw") throw std::runtime_error("boom");
  });
  auto r = test::exchange(server.port(), simpleRequest("GET", "/throw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(test::exchange(server.port(), simpleRequest("GET", "/"))->status, 200);
}

// Every connection gets its own thread: 60 clients whose requests all wait
// for each other are only answered if all 60 are being served at once.
TEST(HttpServer, SixtyKeepAliveConnectionsAreServedAtOnce) {
  constexpr int kClients = 60;
  // The handler threads share the lock, the condition and the counter, so these are declared
  // before the server and destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  TestServer server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path() == "/gather") {
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      // Wakes every waiter, as each one checks the count for itself and all have to go on once the
      // 60th request arrives.
      cv.notify_all();
      // The guard only keeps a broken server from hanging the test.
      bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= kClients; });
      (void)w.write(all ? "all" : "missing");
      return;
    }
    (void)w.write("again");
  });
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<RawConnection>(server.port(), 60));
    ASSERT_TRUE(conns.back()->connected());
    ASSERT_TRUE(conns.back()->send(simpleRequest("GET", "/gather")));
  }
  // Reading starts only after all requests are sent. Reading the first answer inside the loop
  // above would stall, because it is not written until the other 59 have arrived.
  for (auto& c : conns) {
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "all");
  }
  // The same connections stay open for more requests.
  for (auto& c : conns) ASSERT_TRUE(c->send(simpleRequest("GET", "/next")));
  for (auto& c : conns) EXPECT_EQ(c->readResponse()->body, "again");
}

// Accepting while the process is out of descriptors fails for a moment; the
// listener must retry rather than stop serving.
TEST(Listener, OutOfDescriptorsIsRetried) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime needs descriptors of its own for its checks.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  TestServer server(echo);
  ASSERT_TRUE(test::exchange(server.port(), simpleRequest("GET", "/warm")));  // serving has begun
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without privileges. The limit covers the whole process, and therefore the server's
  // accept as well.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Opens until the call fails, which uses up the descriptors left under the limit.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());  // exactly one free descriptor: the client's socket
  // Drops the number just closed. The client's socket takes that same number, being the only one
  // free, and the clean-up loop below would otherwise close the client.
  filler.pop_back();
  auto client = std::make_unique<RawConnection>(server.port());
  // Connecting works although accept fails, because the kernel completes the handshake for a
  // listening socket on its own and queues the connection.
  ASSERT_TRUE(client->connected());
  ASSERT_TRUE(client->send(simpleRequest("GET", "/starved")));
  // The server's accept now fails with EMFILE until descriptors are free.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // The request has been waiting in the kernel since before the descriptors were freed, so an
  // answer means the listener tried accept again.
  auto r = client->readResponse();
  ASSERT_TRUE(r) << "the listener stopped accepting";
  EXPECT_EQ(r->body, "GET /starved ");
}

TEST(ListenAddress, Splitting) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // An empty address means port 80 on no particular host, and an empty port after the colon means
  // 0. A port may be a service name, but 70000 is beyond 16 bits. An IPv6 host needs brackets, as
  // in "::1:80" its colons cannot be told from the port's.
  const std::vector<Case> cases = {
      {":9268", true, "", 9268},
      {"", true, "", 80},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"localhost:9000", true, "localhost", 9000},
      {"[::1]:8080", true, "::1", 8080},
      {"host:", true, "host", 0},
      {":http", true, "", 80},
      {"nohost", false, "", 0},
      {":70000", false, "", 0},
      {":abc", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = http::splitListenAddress(c.address);
    ASSERT_EQ(hp.isOk(), c.ok) << c.address;
    // A refused address has no host or port to compare, so those columns are mere fillers in such
    // rows.
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
  }
}

TEST(Listener, EphemeralPortAndBindErrors) {
  auto first = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message;
  // Port 0 asks the system for a free port, and port() reports the one it chose.
  uint16_t port = (*first)->port();
  EXPECT_NE(port, 0);
  std::string taken = "127.0.0.1:" + std::to_string(port);
  // The first listener is still alive and holds the port, so this bind has to fail.
  auto second = http::Listener::listen(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp " + taken + ": bind: Address already in use");

  auto bad = http::Listener::listen("nonsense");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "listen tcp nonsense: address nonsense: missing port in address");

  // stop() ends serve() with an error.
  auto l = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Runs beside serve(), so stop() may come before serving starts or after. serve() has to return
  // in both orders, or the test hangs.
  std::thread stopper([&] { (*l)->stop(); });
  Status st = (*l)->serve([](http::ResponseWriter&, http::Request&) {});
  stopper.join();
  EXPECT_FALSE(st.isOk());
}

}  // namespace
}  // namespace lpa
