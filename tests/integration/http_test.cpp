// The real binary serving HTTP over loopback: routing, landing page, HEAD,
// redirects and the diagnostic variables page.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "integration/adapter_test.h"
#include "integration/process_util.h"
#include "support/raw_http.h"

namespace lpa {
namespace {

using test::simpleRequest;

// Requests go over real sockets to the adapter at port_, and status, headers and body of the
// answers are compared. test::exchange serves where one request is enough; a RawConnection is held
// where several requests share a connection or its closing matters. The landing page is compared
// byte for byte, so even a change of its indentation fails here.
const std::string kLanding =
    "<html>\n    <head><title>Lumrin Prometheus Adapter</title></head>\n    <body>\n    <h1>Lumrin Prometheus "
    "Adapter</h1>\n    </body>\n    </html>";

class AdapterHttp : public test::BareAdapterTest {};

TEST_F(AdapterHttp, LandingPageForRootAndUnroutedPaths) {
  test::RawConnection c(port_);
  // "/write/" and "/metrics/x" come close to real routes but must not match them.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/anything"}, {"POST", "/"}, {"GET", "/write/"}, {"GET", "/metrics/x"}}) {
    ASSERT_TRUE(c.send(simpleRequest(method, target)));  // all on one keep-alive connection
    auto r = c.readResponse();
    ASSERT_TRUE(r) << method << " " << target;
    EXPECT_EQ(r->status, 200) << method << " " << target;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, kLanding) << method << " " << target;
  }
  ASSERT_TRUE(c.send(simpleRequest("HEAD", "/")));
  // The true marks an answer to HEAD: its Content-Length gives the size GET would send, but no
  // body follows.
  auto head = c.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(kLanding.size()));
  ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
  EXPECT_EQ(c.readResponse()->body, kLanding);  // no stray HEAD body in between
}

TEST_F(AdapterHttp, RedirectsAndStarTarget) {
  // Both clean up to "/write": the double slash collapses, and "/a/.." cancels out.
  for (std::string target : {"//write", "/a/../write"}) {
    auto r = test::exchange(port_, simpleRequest("GET", target));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 301) << target;
    EXPECT_EQ(r->header("Location"), "/write") << target;
  }
  test::RawConnection c(port_);
  ASSERT_TRUE(c.send(simpleRequest("OPTIONS", "*")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.peerClosed());
}

TEST_F(AdapterHttp, DebugVarsShowsTheCommandLine) {
  auto r = test::exchange(port_, simpleRequest("GET", "/debug/vars"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  rapidjson::Document doc;
  doc.Parse(r->body.c_str());
  ASSERT_FALSE(doc.HasParseError()) << r->body;
  const auto& cmd = doc["cmdline"];
  ASSERT_TRUE(cmd.IsArray());
  // The flag and its value are separate arguments. Port 0 asks for any free port, and the page
  // shows the 0 as given, not the port in use.
  ASSERT_EQ(cmd.Size(), 3u);
  EXPECT_STREQ(cmd[0].GetString(), LPA_BINARY_PATH);
  EXPECT_STREQ(cmd[1].GetString(), "-web.listen-address");
  EXPECT_STREQ(cmd[2].GetString(), "127.0.0.1:0");
  EXPECT_TRUE(doc["memstats"].IsObject());
  EXPECT_TRUE(doc["memstats"]["threads"].IsUint64());
}

}  // namespace
}  // namespace lpa
