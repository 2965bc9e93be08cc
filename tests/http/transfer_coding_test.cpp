// Transfer codings over real HTTP: only one "chunked" frames a body.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/listener.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

using test::RawConnection;
using test::TestServer;

// Transfer codings: one "chunked" (in any case) is read as a chunked body;
// any other list is refused with 400 and the connection closed before any
// handler runs, counted as a refusal; the chunk bytes are never taken for a
// next request.
TEST(HttpServer, TransferCodingsOtherThanChunkedAreRefused) {
  struct Case {
    std::string codings;  // Transfer-Encoding field lines
    bool served;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: Chunked\r\n", true},
      {"Transfer-Encoding:   CHUNKED  \r\n", true},
      {"Transfer-Encoding: chunked, identity\r\n", false},
      {"Transfer-Encoding: xchunked\r\n", false},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: \r\n", false},
  };
  std::mutex mu;
  std::vector<std::pair<std::string, int>> refused;
  std::atomic<int> handled{0};
  http::ConnectionSettings settings;
  settings.onRefused = [&](std::string_view target, int status) {
    std::lock_guard<std::mutex> lock(mu);
    refused.emplace_back(std::string(target), status);
  };
  TestServer server(
      [&](http::ResponseWriter& w, http::Request& r) {
        ++handled;
        auto body = r.readBody();
        (void)w.write(std::string(r.method()) + " " + std::string(r.target()) + " " + (body ? *body : "error"));
      },
      settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    const int handledBefore = handled;
    RawConnection conn(server.port(), 5);
    // The chunk would read as a request of its own if the body were taken
    // for none.
    const std::string chunk = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    ASSERT_TRUE(
        conn.send("POST /te HTTP/1.1\r\nHost: t\r\n" + c.codings + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n"));
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    if (c.served) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "POST /te " + chunk);
      EXPECT_EQ(handled, handledBefore + 1);
      continue;
    }
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.peerClosed());
    EXPECT_EQ(handled, handledBefore);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back(), std::make_pair(std::string("/te"), 400));
    refused.clear();
  }
}

}  // namespace
}  // namespace lpa
