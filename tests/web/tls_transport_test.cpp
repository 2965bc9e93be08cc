// The HTTP server over TLS, with the settings of a web configuration file:
// keep-alive requests with bodies of every size (those larger than a TLS
// record, and those a worker reads while their bytes are at hand), 100
// Continue, streamed answers and the answers the server makes itself all
// go through the session intact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/listener.h"
#include "integration/test_pki.h"
#include "integration/tls_client.h"
#include "support/test_server.h"
#include "web/web_settings.h"

namespace lpa {
namespace {

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

class TlsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = ::testing::TempDir() + "tls_transport_" + std::to_string(::getpid()) + "/";
    auto pki = test::makeTestPki(dir + "pki");
    ASSERT_TRUE(pki) << "openssl could not make the test certificates";
    pki_ = *pki;
    const std::string path = dir + "web.yml";
    std::ofstream(path, std::ios::trunc) << "tls_server_config:\n  cert_file: " << pki_.serverCert
                                         << "\n  key_file: " << pki_.serverKey
                                         << "\nhttp_server_config:\n  headers:\n    X-Served: tls\n";
    auto source = web::WebConfigSource::open(path);
    ASSERT_TRUE(source.isOk()) << source.error().message;
    settings_.policy = std::shared_ptr<web::WebConfigSource>(std::move(*source));
  }

  // Echoes the body's length and its last byte; /big streams 3 MB.
  static void handle(http::ResponseWriter& w, http::Request& r) {
    if (r.path() == "/big") {
      const std::string piece(10'000, 'b');
      for (int i = 0; i < 300; ++i) {
        if (!w.write(piece)) return;
      }
      return;
    }
    auto body = r.readBody();
    if (!body) {
      w.writeHeader(400);
      (void)w.write("body: " + body.error().message);
      return;
    }
    (void)w.write("len=" + std::to_string(body->size()) +
                  " last=" + (body->empty() ? "-" : body->substr(body->size() - 1)) + ";");
  }

  test::TestPki pki_;
  http::ConnectionSettings settings_;
};

TEST_F(TlsTransportTest, KeepAliveBodiesOfEverySize) {
  test::TestServer server(handle, settings_);
  struct Case {
    size_t size;
    char last;
  };
  const std::vector<Case> cases = {{0, '-'}, {1, 'a'}, {16'383, 'b'}, {16'385, 'c'}, {200'000, 'd'}, {3'000'000, 'e'}};
  test::TlsGet get;
  get.caFile = pki_.caCert;
  std::string want;
  for (const Case& c : cases) {
    std::string body(c.size, 'x');
    if (c.size > 0) body.back() = c.last;
    get.raw += post("/echo", body);
    want += "len=" + std::to_string(c.size) + " last=" + std::string(1, c.last) + ";";
  }
  get.raw += post("/echo", "zz", "Expect: 100-continue\r\n");
  want += "len=2 last=z;";
  get.raw += "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  test::TlsAnswer a = test::tlsGet(server.port(), get);
  ASSERT_EQ(a.status, 200) << a.response.substr(0, 2000);
  std::string echoed;
  for (size_t at = a.response.find("len="); at != std::string::npos; at = a.response.find("len=", at + 1)) {
    echoed += a.response.substr(at, a.response.find(';', at) - at + 1);
  }
  EXPECT_EQ(echoed, want);
  EXPECT_EQ(count(a.response, "HTTP/1.1 100 Continue\r\n\r\n"), 1u);
  EXPECT_EQ(count(a.response, "HTTP/1.1 200 OK\r\n"), cases.size() + 2);
  EXPECT_EQ(count(a.response, "X-Served: tls\r\n"), cases.size() + 2);
  EXPECT_EQ(count(a.response, std::string(1000, 'b')), 3000u);
  EXPECT_TRUE(a.response.ends_with("0\r\n\r\n"));
}

// What the server answers itself (a malformed request, a body over the
// limit) is encrypted as the handlers' answers are.
TEST_F(TlsTransportTest, TheServersOwnAnswers) {
  settings_.bodyLimit = 1000;
  test::TestServer server(handle, settings_);
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {post("/echo", std::string(1001, 'x')), 413},
  };
  for (const Case& c : cases) {
    test::TlsGet get;
    get.caFile = pki_.caCert;
    get.raw = c.request;
    EXPECT_EQ(test::tlsGet(server.port(), get).status, c.status) << c.request.substr(0, 40);
  }
}

}  // namespace
}  // namespace lpa
