// The one path out of a connection: what the socket does not take at once
// is kept in order for the I/O thread, waited for within the stall time on
// a worker, or sent asynchronously with its completion on the executor; and
// the response buffers a thread reuses carry nothing from one answer into
// the next.
#include "http/connection_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "http/response_writer.h"

namespace lpa::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair with small socket buffers, so that a few
// hundred KiB fill them: `server` is the connection's side, `client` the
// peer's (blocking).
struct SocketPair {
  asio::io_context io;
  tcp::socket server{io}, client{io};

  SocketPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    server.set_option(asio::socket_base::send_buffer_size(4096));
    server.non_blocking(true);
  }

  // Everything the client receives until the server's side shuts down.
  std::string readAll() {
    std::string got;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(got), ec);
    return got;
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ConnectionOutput, WhatTheSocketDoesNotTakeIsKeptInOrderAndSentAfterwards) {
  SocketPair p;
  ConnectionOutput out(p.server);
  const std::string body = pattern(3 << 20);
  // Three parts, the middle one large: the socket takes some, the rest is
  // kept, and a later write goes after it rather than ahead.
  iovec parts[3] = {{const_cast<char*>(body.data()), 100},
                    {const_cast<char*>(body.data()) + 100, body.size() - 200},
                    {const_cast<char*>(body.data()) + body.size() - 100, 100}};
  std::string wire, kept;
  ASSERT_TRUE(out.write(parts, 3, ConnectionOutput::Rest::keep, 10ms, wire, kept));
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), body.size());
  const std::string tail = "and then this";
  iovec more[1] = {{const_cast<char*>(tail.data()), tail.size()}};
  ASSERT_TRUE(out.write(more, 1, ConnectionOutput::Rest::keep, 10ms, wire, kept));
  ASSERT_TRUE(kept.ends_with(tail));

  bool done = false;
  boost::system::error_code result = asio::error::fault;
  out.sendRest(std::move(kept), [&](const boost::system::error_code& ec) {
    done = true;
    result = ec;
    p.server.shutdown(tcp::socket::shutdown_send);
  });
  std::string got;
  std::thread reader([&] { got = p.readAll(); });
  p.io.run();
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result);
  EXPECT_EQ(got.size(), body.size() + tail.size());
  EXPECT_TRUE(got == body + tail);
}

TEST(ConnectionOutput, AWaitingWriteGivesUpWhenTheClientTakesNothingForTheStallTime) {
  SocketPair p;
  ConnectionOutput out(p.server);
  const std::string body = pattern(8 << 20);
  iovec parts[1] = {{const_cast<char*>(body.data()), body.size()}};
  std::string wire, kept;
  const auto began = std::chrono::steady_clock::now();
  Status st = out.write(parts, 1, ConnectionOutput::Rest::wait, 100ms, wire, kept);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write to client: timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_TRUE(kept.empty());  // a worker keeps nothing back
}

TEST(ConnectionOutput, SendCompletesOnTheExecutorNeverFromWithin) {
  struct Case {
    const char* what;
    bool peerGone;
  };
  for (const Case& c : {Case{"taken at once", false}, Case{"peer reset", true}}) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    if (c.peerGone) {
      p.client.set_option(asio::socket_base::linger(true, 0));  // closes with a reset
      p.client.close();
      std::this_thread::sleep_for(50ms);
    }
    ConnectionOutput out(p.server);
    bool done = false;
    boost::system::error_code result;
    // Large enough that a reset peer fails the write at once or asynchronously.
    out.send(c.peerGone ? pattern(1 << 20) : std::string("HTTP/1.1 100 Continue\r\n\r\n"),
             ConnectionOutput::Bytes::plain, [&](const boost::system::error_code& ec) {
               done = true;
               result = ec;
             });
    EXPECT_FALSE(done);
    p.io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(static_cast<bool>(result), c.peerGone);
    if (!c.peerGone) {
      p.server.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(p.readAll(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
}

// One thread's buffers serve answer after answer: a header field, a length
// or body bytes of an earlier answer must never show in a later one.
TEST(ConnectionResponseWriter, ReusedBuffersCarryNothingIntoTheNextAnswer) {
  SocketPair p;
  ConnectionOutput out(p.server);
  ResponseScratch scratch;
  ResponseSettings rs;
  {
    ConnectionResponseWriter w(out, scratch, rs);
    w.setHeader("X-First", "1");
    ASSERT_TRUE(w.write(pattern(5000)));
    w.finish();
  }
  {
    ConnectionResponseWriter w(out, scratch, rs);
    ASSERT_TRUE(w.write("hi"));
    w.finish();
  }
  {
    ResponseSettings head = rs;
    head.head = true;
    ConnectionResponseWriter w(out, scratch, head);
    ASSERT_TRUE(w.write("abc"));
    w.finish();
  }
  p.server.shutdown(tcp::socket::shutdown_send);
  const std::string got = p.readAll();
  const size_t second = got.find("HTTP/1.1 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos);
  const size_t third = got.find("HTTP/1.1 200 OK\r\n", second + 1);
  ASSERT_NE(third, std::string::npos);
  const std::string first = got.substr(0, second);
  EXPECT_NE(first.find("X-First: 1\r\n"), std::string::npos);
  EXPECT_NE(first.find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with(pattern(5000)));
  const std::string answer2 = got.substr(second, third - second);
  EXPECT_EQ(answer2.find("X-First"), std::string::npos);
  EXPECT_NE(answer2.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_TRUE(answer2.ends_with("\r\n\r\nhi"));
  const std::string answer3 = got.substr(third);
  EXPECT_EQ(answer3.find("X-First"), std::string::npos);
  EXPECT_NE(answer3.find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_TRUE(answer3.ends_with("\r\n\r\n"));  // headers only
}

}  // namespace
}  // namespace lpa::http
