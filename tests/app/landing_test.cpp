// The landing page: its exact text, and its answer whatever the request.
#include "app/landing.h"

#include <gtest/gtest.h>

#include <string>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

TEST(LandingPage, ExactTextAndType) {
  EXPECT_EQ(kLandingPage,
            "<html>\n    <head><title>Lumrin Prometheus Adapter</title></head>\n    <body>\n    <h1>Lumrin "
            "Prometheus Adapter</h1>\n    </body>\n    </html>");
  test::TestServer server(handleRoot);
  auto r = test::exchange(server.port(), "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, std::string(kLandingPage));
}

}  // namespace
}  // namespace lpa
