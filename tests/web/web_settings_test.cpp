/*
 * Writes small configuration files into a per-process temporary directory, loads them, and checks
 * either the settings that come out, down to the values held by the OpenSSL context, or the text
 * of the error. The fixture's certificates are made before its first test, and the files refer to
 * them by path. Hash forms and cipher names are checked as plain strings, with no file. The last
 * test keeps one source open while the files under it change, and compares what successive calls
 * return to tell a reload from kept settings.
 */
#include "web/web_settings.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/test_pki.h"
#include "web/tls_server_context.h"

namespace lpa::web {
namespace {

// The first seven characters hold version and cost, the other 53 salt and digest. Tests here look
// at its form and at whether it is carried through unchanged; no password is checked against it.
constexpr const char* kHash = "$2y$10$Xv0iHw5VJc5Y9m0qF1v5seYQmVxw1m0yZ4m5a1xGq0h3bA8n2tQ1e";

// Certificates made once for the whole file.
class WebSettingsTest : public ::testing::Test {
 protected:
  // A failure to make the certificates leaves the optional empty and is not reported here; SetUp
  // does that for each test.
  static void SetUpTestSuite() { pki_ = new std::optional<test::TestPki>(test::makeTestPki(dir() + "pki")); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no body reaches pki() with an
  // empty optional.
  void SetUp() override { ASSERT_TRUE(pki_->has_value()) << "openssl could not make the test certificates"; }

  // The first star follows the pointer, the second opens the optional without a check: valid once
  // SetUp has passed and until the suite is torn down.
  const test::TestPki& pki() const { return **pki_; }
  // Per process: ctest runs the tests of this file side by side.
  static std::string dir() {
    // With process id 4242 the directory ends in "web_settings_4242/". The trailing slash matters,
    // as callers append file names directly.
    std::string d = ::testing::TempDir() + "web_settings_" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(d);
    return d;
  }

  // An existing file of that name is replaced. The stream is a temporary, closed at the end of its
  // statement, so the text has been flushed before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir() + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  // `extra` continues the same YAML mapping, so its lines need a two-space indent and a final
  // newline. Unindented text would begin a new top-level section.
  std::string tlsSection(const std::string& extra = "") const {
    return "tls_server_config:\n  cert_file: " + pki().serverCert + "\n  key_file: " + pki().serverKey + "\n" + extra;
  }

  static std::optional<test::TestPki>* pki_;
};

std::optional<test::TestPki>* WebSettingsTest::pki_ = nullptr;

// An empty path counts as success with default settings, unlike a path to a file that does not
// exist, which is an error.
TEST_F(WebSettingsTest, NoFileIsPlainHttp) {
  auto s = loadWebSettings("");
  ASSERT_TRUE(s.isOk());
  EXPECT_EQ((*s)->tls, nullptr);
  EXPECT_TRUE((*s)->headers.empty());
  EXPECT_TRUE((*s)->basicAuthUsers.empty());
}

TEST_F(WebSettingsTest, AFullFileIsTaken) {
  std::string path = write("full.yml", tlsSection("  client_auth_type: RequireAndVerifyClientCert\n"
                                                  "  client_ca_file: " +
                                                  pki().caCert +
                                                  "\n  min_version: TLS12\n  max_version: TLS13\n"
                                                  "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n"
                                                  "  curve_preferences: [X25519, CurveP256]\n"
                                                  "  prefer_server_cipher_suites: false\n") +
                                           "http_server_config:\n  http2: false\n  headers:\n"
                                           "    X-Frame-Options: deny\n    Strict-Transport-Security: max-age=3\n"
                                           "basic_auth_users:\n  alice: " +
                                           std::string(kHash) + "\n");
  auto s = loadWebSettings(path);
  ASSERT_TRUE(s.isOk()) << s.error().message;
  ASSERT_NE((*s)->tls, nullptr);
  // Borrowed from the settings held in `s`, so it is not freed here.
  SSL_CTX* ctx = (*s)->tls->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  // The first flag asks the client for a certificate and verifies it; the second also refuses a
  // client that sends none. Both are needed for "require and verify".
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A vector comparison, so the headers must also keep the order they have in the file.
  EXPECT_EQ((*s)->headers, (Headers{{"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=3"}}));
  EXPECT_EQ((*s)->basicAuthUsers.at("alice"), kHash);
}

TEST_F(WebSettingsTest, TheMinimumVersionIsTls12UnlessGiven) {
  auto s = loadWebSettings(write("min.yml", tlsSection()));
  ASSERT_TRUE(s.isOk()) << s.error().message;
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*s)->tls->native_handle()), TLS1_2_VERSION);
  // With no client_auth_type and no CA file, no client certificate is asked for.
  EXPECT_EQ(SSL_CTX_get_verify_mode((*s)->tls->native_handle()), SSL_VERIFY_NONE);
}

// Every way a file can be wrong stops it, with a message that names the fault.
TEST_F(WebSettingsTest, BadFilesAreRefused) {
  struct Case {
    std::string name, text, message;
  };
  // Never created. It serves as certificate, as CA file and, after the loop, as the configuration
  // file itself.
  const std::string missing = dir() + "no-such.pem";
  // `message` is a part of the expected error, not the whole. The refused cipher is a TLS 1.3
  // suite name. In the newline case the C++ literal yields a backslash and an n, which YAML's
  // double quotes turn into a real line break.
  const std::vector<Case> cases = {
      {"unknown top key", "tls_server_configs: {}\n", "field tls_server_configs not found in type web.Config"},
      {"unknown tls key", tlsSection("  certfile: x\n"), "field certfile not found in type web.TLSConfig"},
      {"unknown http key", "http_server_config:\n  http3: true\n", "field http3 not found in type web.HTTPConfig"},
      {"key twice", "http_server_config:\n  http2: true\n  http2: false\n", "field http2 already set"},
      {"wrong kind", "tls_server_config: [a]\n", "cannot unmarshal !!seq into web.TLSConfig"},
      {"flag not boolean", "http_server_config:\n  http2: maybe\n", "cannot unmarshal !!str `maybe` into bool"},
      {"not yaml", "tls_server_config: [\n", "yaml: line"},
      {"missing cert file", "tls_server_config:\n  cert_file: " + missing + "\n  key_file: " + pki().serverKey + "\n",
       "no-such.pem"},
      {"cert without key", "tls_server_config:\n  cert_file: " + pki().serverCert + "\n", "missing key_file"},
      {"key not matching cert",
       "tls_server_config:\n  cert_file: " + pki().serverCert + "\n  key_file: " + pki().clientKey + "\n",
       "private key does not match public key"},
      {"not a certificate",
       "tls_server_config:\n  cert_file: " + pki().serverKey + "\n  key_file: " + pki().serverKey + "\n",
       "failed to load X509KeyPair"},
      {"unknown version", tlsSection("  min_version: TLS14\n"), "unknown TLS version: TLS14"},
      {"versions crossed", tlsSection("  min_version: TLS13\n  max_version: TLS12\n"), "max_version is below"},
      {"unknown cipher", tlsSection("  cipher_suites: [TLS_AES_128_GCM_SHA256]\n"), "unknown cipher"},
      {"unknown curve", tlsSection("  curve_preferences: [CurveP224]\n"), "unknown curve: CurveP224"},
      {"unknown client auth", tlsSection("  client_auth_type: Sometimes\n"), "invalid ClientAuth: Sometimes"},
      {"verify without CA", tlsSection("  client_auth_type: RequireAndVerifyClientCert\n"), "needs client_ca_file"},
      {"CA without policy", tlsSection("  client_auth_type: NoClientCert\n  client_ca_file: " + pki().caCert + "\n"),
       "without a Client Auth Policy"},
      {"missing CA file", tlsSection("  client_ca_file: " + missing + "\n"), "no-such.pem"},
      {"reserved header", "http_server_config:\n  headers:\n    content-type: text/html\n",
       "setting header content-type is not allowed"},
      {"header value with newline", "http_server_config:\n  headers:\n    X-A: \"a\\nb\"\n",
       "invalid value for header X-A"},
      {"hash not bcrypt", "basic_auth_users:\n  bob: plain-password\n", "hash of user bob is not bcrypt"},
      {"user with colon", "basic_auth_users:\n  \"b:ob\": " + std::string(kHash) + "\n", "invalid user name"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file. The assertion on the next line is fatal because error()
    // is read after it.
    auto s = loadWebSettings(write("bad.yml", c.text));
    ASSERT_FALSE(s.isOk()) << c.name;
    EXPECT_NE(s.error().message.find(c.message), std::string::npos) << c.name << ": " << s.error().message;
  }
  auto none = loadWebSettings(missing);
  ASSERT_FALSE(none.isOk());
  EXPECT_EQ(none.error().message, "open " + missing + ": no such file or directory");
}

TEST(BcryptHash, Forms) {
  struct Case {
    std::string hash;
    bool ok;
  };
  // Drops "$2y$10$", so each case can put its own version and cost before the same 53 characters.
  const std::string tail = std::string(kHash).substr(7);
  // A full hash has 60 characters: `tail` plus "A" makes 61 and `tail` less one makes 59. The case
  // with "*" is back at 60, so the alphabet alone can refuse it.
  const std::vector<Case> cases = {
      {kHash, true},
      {"$2a$10$" + tail, true},
      {"$2b$04$" + tail, true},
      {"$2b$31$" + tail, true},
      {"$2x$10$" + tail, false},  // not a version this format has
      {"$2b$03$" + tail, false},  // cost below 4
      {"$2b$32$" + tail, false},  // cost above 31
      {"$2b$10$" + tail + "A", false},
      {"$2b$10$" + tail.substr(1), false},
      {"$2b$10$" + tail.substr(1) + "*", false},  // not of the alphabet
      {"$2b$1a$" + tail, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBcryptHash(c.hash), c.ok) << c.hash;
}

// More than swapping underscores for dashes: the ChaCha20 name loses its SHA256, and plain RSA key
// exchange leaves no prefix.
TEST(CipherNames, MappedToOpenSsl) {
  EXPECT_EQ(openSslCipherName("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(openSslCipherName("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"), "ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_EQ(openSslCipherName("TLS_RSA_WITH_AES_256_GCM_SHA384"), "AES256-GCM-SHA384");
  EXPECT_EQ(openSslCipherName("ECDHE-RSA-AES128-GCM-SHA256"), std::nullopt);  // OpenSSL's own name is not the file's
}

// The file and the files it names are read again when one of them changes;
// a change that does not load keeps the last good settings.
TEST_F(WebSettingsTest, SourceReReadsOnChangeAndKeepsTheLastGoodSettings) {
  // The qualifier is needed: inside its own initializer, `dir` already means the new string and
  // hides the fixture's function.
  const std::string dir = WebSettingsTest::dir() + "rotate/";
  std::filesystem::create_directories(dir);
  const std::string cert = dir + "server.crt", key = dir + "server.key";
  // The test works on copies, since it overwrites them and the fixture's originals are shared with
  // the other tests.
  std::filesystem::copy_file(pki().serverCert, cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(pki().serverKey, key, std::filesystem::copy_options::overwrite_existing);
  std::string path = write("rotate.yml", "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n");
  auto opened = WebConfigSource::open(path);
  ASSERT_TRUE(opened.isOk()) << opened.error().message;
  WebConfigSource& src = **opened;
  auto first = src.current();
  EXPECT_EQ(src.current(), first) << "nothing changed: the same settings";

  // A new certificate and key, written by rename as rotation tools do.
  ASSERT_TRUE(test::makeSignedCert(pki().caCert, pki().caKey, dir + "new.crt", dir + "new.key", "localhost", true));
  // Both renames come before the next current(), so the source is not asked while the new key
  // stands beside the old certificate.
  std::filesystem::rename(dir + "new.key", key);
  std::filesystem::rename(dir + "new.crt", cert);
  auto second = src.current();
  ASSERT_NE(second, first);
  ASSERT_NE(second->tls, nullptr);

  // A broken replacement: the key no longer matches. The last good stays.
  std::filesystem::copy_file(pki().clientKey, key, std::filesystem::copy_options::overwrite_existing);
  // Asked twice, because a failed reload must not change the answer on later calls either.
  EXPECT_EQ(src.current(), second);
  EXPECT_EQ(src.current(), second);

  // The file itself changed: users added take effect.
  std::filesystem::copy_file(pki().serverKey, key, std::filesystem::copy_options::overwrite_existing);
  // Certificate and key go back as a pair. The rotated certificate would not match the restored
  // key, the load would fail and `third` would equal `second`.
  std::filesystem::copy_file(pki().serverCert, cert, std::filesystem::copy_options::overwrite_existing);
  // The same name gives the same path, so this replaces the file that `src` was opened on.
  write("rotate.yml", "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key +
                          "\nbasic_auth_users:\n  carol: " + std::string(kHash) + "\n");
  auto third = src.current();
  ASSERT_NE(third, second);
  EXPECT_EQ(third->basicAuthUsers.count("carol"), 1u);
}

}  // namespace
}  // namespace lpa::web
