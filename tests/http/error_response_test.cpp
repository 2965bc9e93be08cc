/*
 * Runs one handler behind a test server and checks, from the client's side, how sendErrorResponse
 * behaves depending on how far the response has got. The request path picks the state: headers
 * still open, body already begun, or an error already sent. Each exchange then compares the
 * status, headers and body received.
 */
#include "http/error_response.h"

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

using test::simpleRequest;

TEST(ErrorResponse, StatusHeadersAndBody) {
  test::TestServer server([](http::ResponseWriter& w, http::Request& r) {
    if (r.path() == "/fresh") {
      w.setHeader("Content-Type", "application/x-protobuf");  // replaced
      w.setHeader("X-Keep", "kept");
      sendErrorResponse(w, "Can only handle one query.", 400);
    } else if (r.path() == "/under-way") {
      w.setHeader("Content-Type", "application/octet-stream");
      (void)w.write("partial");
      sendErrorResponse(w, "late failure", 500);  // status and headers stay
    } else {
      sendErrorResponse(w, "first", 500);
      // The first call has fixed the status at 500, so this one can only add its text to the body.
      sendErrorResponse(w, "second", 400);
    }
  });

  auto r = test::exchange(server.port(), simpleRequest("POST", "/fresh"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->header("X-Keep"), "kept");
  EXPECT_EQ(r->body, "Can only handle one query.\n");

  auto late = test::exchange(server.port(), simpleRequest("GET", "/under-way"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->header("Content-Type"), "application/octet-stream");
  // The headers were fixed by the earlier body write, so this one came too late.
  EXPECT_FALSE(late->header("X-Content-Type-Options"));
  EXPECT_EQ(late->body, "partiallate failure\n");

  auto twice = test::exchange(server.port(), simpleRequest("GET", "/twice"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 500);
  EXPECT_EQ(twice->body, "first\nsecond\n");
}

}  // namespace
}  // namespace lpa
