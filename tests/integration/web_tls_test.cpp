// The web configuration file on the real binary: start-up errors, TLS cases
// answered as Prometheus's own server answers them (the same file given to
// both), certificate rotation without a restart, and clients that never
// finish their handshake.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/process_util.h"
#include "integration/test_pki.h"
#include "integration/tls_client.h"
#include "support/ports.h"
#include "support/raw_http.h"

namespace lpa {
namespace {

using namespace std::chrono_literals;
constexpr const char* kPrometheus = "/usr/bin/prometheus";

class WebTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new std::optional<test::TestPki>(test::makeTestPki(dir() + "pki")); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->has_value()) << "openssl could not make the test certificates"; }
  void TearDown() override {
    if (adapter_) {
      auto out = adapter_->kill();
      if (HasFailure()) std::cerr << "adapter:\n" << out.err;
    }
  }

  // Per process: ctest runs the tests of this file side by side.
  static std::string dir() { return ::testing::TempDir() + "web_tls_" + std::to_string(::getpid()) + "/"; }
  const test::TestPki& pki() const { return **pki_; }

  std::string writeFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir());
    std::string path = dir() + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  // The adapter on the web configuration file at `path`, on a free port.
  uint16_t startAdapter(const std::string& path) {
    test::ProcessSpec launch;
    launch.args = {"-web.listen-address", "127.0.0.1:0", "-web.config.file", path};
    adapter_ = test::Process::start(launch);
    if (!adapter_) return 0;
    return adapter_->waitForPort();
  }

  test::TlsGet trusting() const {
    test::TlsGet g;
    g.caFile = pki().caCert;
    return g;
  }

  static std::optional<test::TestPki>* pki_;
  std::unique_ptr<test::Process> adapter_;
};

std::optional<test::TestPki>* WebTlsTest::pki_ = nullptr;

// A file that cannot be used stops the start: exit status 1 and the error
// in the shape of a bad configuration file's.
TEST_F(WebTlsTest, StartUpErrors) {
  struct Case {
    std::string name, text, message;
  };
  const std::vector<Case> cases = {
      {"unknown key", "tls_server_config:\n  cert_path: x\n", "field cert_path not found in type web.TLSConfig"},
      {"missing file",
       "tls_server_config:\n  cert_file: " + dir() + "absent.crt\n  key_file: " + pki().serverKey + "\n",
       "open " + dir() + "absent.crt: no such file or directory"},
      {"cert not matching key",
       "tls_server_config:\n  cert_file: " + pki().serverCert + "\n  key_file: " + pki().clientKey + "\n",
       "private key does not match public key"},
      {"hash not bcrypt", "basic_auth_users:\n  alice: \"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\"\n",
       "the password hash of user alice is not bcrypt"},
  };
  for (const Case& c : cases) {
    const std::string path = writeFile("startup.yml", c.text);
    auto r = test::runAdapter({"-web.listen-address", "127.0.0.1:0", "-web.config.file", path});
    EXPECT_EQ(r.exitStatus, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("level=error msg=\"Error loading web configuration\" web_config=" + path + " err="),
              std::string::npos)
        << c.name << "\n"
        << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("Listening"), std::string::npos) << c.name;
  }
  auto r = test::runAdapter({"-web.listen-address", "127.0.0.1:0", "-web.config.file", dir() + "absent.yml"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("err=\"open " + dir() + "absent.yml: no such file or directory\""), std::string::npos) << r.err;
}

// One TLS case: how the client connects, and what both servers are to answer
// (0: the handshake refused, or no answer).
struct SideBySideCase {
  std::string name;
  std::function<test::TlsGet(const test::TestPki&)> client;
  int status;
};

// The same file given to Prometheus and to the adapter: each case gets the
// same answer from both. Cases of other parts of the file (credentials) join
// the table the same way.
TEST_F(WebTlsTest, AnswersAsPrometheusDoes) {
  if (!std::filesystem::exists(kPrometheus)) GTEST_SKIP() << kPrometheus << " is not installed";
  const std::string path = writeFile("side.yml", "tls_server_config:\n  cert_file: " + pki().serverCert +
                                                     "\n  key_file: " + pki().serverKey +
                                                     "\n  client_auth_type: RequireAndVerifyClientCert\n"
                                                     "  client_ca_file: " +
                                                     pki().caCert + "\n");
  auto withClient = [](const test::TestPki& p, const std::string& cert, const std::string& key) {
    test::TlsGet g;
    g.caFile = p.caCert;
    g.certFile = cert;
    g.keyFile = key;
    return g;
  };
  const std::vector<SideBySideCase> cases = {
      {"right certificate", [&](const test::TestPki& p) { return withClient(p, p.clientCert, p.clientKey); }, 200},
      {"no client certificate", [&](const test::TestPki& p) { return withClient(p, "", ""); }, 0},
      {"certificate of another CA",
       [&](const test::TestPki& p) { return withClient(p, p.otherClientCert, p.otherClientKey); }, 0},
      {"TLS 1.1 client",
       [&](const test::TestPki& p) {
         auto g = withClient(p, p.clientCert, p.clientKey);
         g.maxVersion = TLS1_1_VERSION;
         return g;
       },
       0},
      {"plain HTTP to the TLS port",
       [&](const test::TestPki& p) {
         test::TlsGet g;
         g.plain = true;
         (void)p;
         return g;
       },
       400},
  };

  const uint16_t adapterPort = startAdapter(path);
  ASSERT_NE(adapterPort, 0) << (adapter_ ? adapter_->stderrText() : "");
  const uint16_t promPort = testing::freePort();
  writeFile("prometheus.yml", "global:\n  scrape_interval: 1h\n");
  test::ProcessSpec launch;
  launch.path = kPrometheus;
  launch.args = {"--config.file=" + dir() + "prometheus.yml", "--storage.tsdb.path=" + dir() + "prom-data",
                 "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--web.config.file=" + path,
                 "--log.level=error"};
  auto prom = test::Process::start(launch);
  ASSERT_TRUE(prom);
  ASSERT_EQ(prom->waitForPort(30), promPort) << prom->stderrText();

  for (const SideBySideCase& c : cases) {
    test::TlsGet g = c.client(pki());
    test::TlsAnswer fromProm = test::tlsGet(promPort, g);
    test::TlsAnswer fromAdapter = test::tlsGet(adapterPort, g);
    EXPECT_EQ(fromProm.status, c.status) << c.name << ": Prometheus answered\n" << fromProm.response;
    EXPECT_EQ(fromAdapter.status, fromProm.status) << c.name << ": the adapter answered\n" << fromAdapter.response;
    if (g.plain) {
      EXPECT_EQ(fromAdapter.response, fromProm.response) << c.name;
    }
  }
  (void)prom->kill();
}

TEST_F(WebTlsTest, ServesEveryRouteOverTlsWithTheConfiguredHeaders) {
  const std::string path = writeFile("plain-tls.yml", "tls_server_config:\n  cert_file: " + pki().serverCert +
                                                          "\n  key_file: " + pki().serverKey +
                                                          "\nhttp_server_config:\n  headers:\n"
                                                          "    X-Content-Type-Options: nosniff\n");
  const uint16_t port = startAdapter(path);
  ASSERT_NE(port, 0);
  for (const char* route : {"/", "/metrics", "/debug/vars"}) {
    test::TlsGet g = trusting();
    g.path = route;
    test::TlsAnswer a = test::tlsGet(port, g);
    EXPECT_EQ(a.status, 200) << route << "\n" << a.response;
    EXPECT_NE(a.response.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << route;
    EXPECT_EQ(a.alpn, "http/1.1");
  }
}

// Files replaced while the adapter runs: new connections get the new
// certificate; a broken replacement keeps the old one, told once.
TEST_F(WebTlsTest, CertificateRotationWithoutRestart) {
  const std::string cert = dir() + "rot.crt", key = dir() + "rot.key";
  std::filesystem::copy_file(pki().serverCert, cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(pki().serverKey, key, std::filesystem::copy_options::overwrite_existing);
  const std::string path =
      writeFile("rotate.yml", "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n");
  const uint16_t port = startAdapter(path);
  ASSERT_NE(port, 0);
  test::TlsAnswer before = test::tlsGet(port, trusting());
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.serverSerial, test::certSerial(pki().serverCert));

  ASSERT_TRUE(
      test::makeSignedCert(pki().caCert, pki().caKey, dir() + "rot-new.crt", dir() + "rot-new.key", "localhost", true));
  const std::string newSerial = test::certSerial(dir() + "rot-new.crt");
  ASSERT_NE(newSerial, before.serverSerial);
  std::filesystem::rename(dir() + "rot-new.key", key);
  std::filesystem::rename(dir() + "rot-new.crt", cert);
  test::TlsAnswer after = test::tlsGet(port, trusting());
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.serverSerial, newSerial);

  // A key that does not match: the last good certificate goes on serving.
  std::filesystem::copy_file(pki().clientKey, key, std::filesystem::copy_options::overwrite_existing);
  for (int i = 0; i < 3; ++i) {
    test::TlsAnswer broken = test::tlsGet(port, trusting());
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(broken.serverSerial, newSerial);
  }
  const std::string err = adapter_->stderrText();
  const std::string line = "level=error msg=\"Error reloading web configuration, the last good one stays in force\"";
  const auto first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "told once per change\n" << err;
}

// Clients that open connections and never finish their handshake cost
// those connections only: an ordinary client is served beside them.
TEST_F(WebTlsTest, SilentHandshakesAreBounded) {
  const std::string path = writeFile(
      "silent.yml", "tls_server_config:\n  cert_file: " + pki().serverCert + "\n  key_file: " + pki().serverKey + "\n");
  const uint16_t port = startAdapter(path);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<test::RawConnection>> silent;
  for (int i = 0; i < 2000; ++i) {
    silent.push_back(std::make_unique<test::RawConnection>(port, 10));
    // Half send the start of a ClientHello and stop there.
    if (i % 2 == 0) silent.back()->send(std::string("\x16\x03\x01\x02\x00", 5));
  }
  test::TlsAnswer a = test::tlsGet(port, trusting());
  EXPECT_EQ(a.status, 200) << a.response;
  EXPECT_TRUE(adapter_->waitForStderr("level=info msg=\"Listening ...\""));
  // A handshake that fails is told at debug level with the peer's address;
  // none of them is an error of the server's.
  test::TlsGet old = trusting();
  old.maxVersion = TLS1_1_VERSION;
  EXPECT_EQ(test::tlsGet(port, old).status, 0);
  EXPECT_TRUE(adapter_->waitForStderr("level=debug msg=\"TLS handshake error\" remote=127.0.0.1:", 10));
  EXPECT_EQ(adapter_->stderrText().find("level=error"), std::string::npos) << adapter_->stderrText();
}

}  // namespace
}  // namespace lpa
