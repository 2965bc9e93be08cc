// The server's TLS session against a client session of the crypto library's
// over memory: every byte the client sends is read back in order, however
// the encrypted bytes are cut into arrivals and however small the reads,
// also when bytes come while earlier ones are not yet taken in (the caller's
// buffer may then be reused), and the peer's close comes after its data.
#include "http/tls_session.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "integration/test_pki.h"

namespace lpa {
namespace {

// A server session and a client of the crypto library's, their handshake
// done over memory.
class Pair {
 public:
  explicit Pair(boost::asio::ssl::context& serverCtx) {
    auto made = http::TlsSession::make(serverCtx);
    EXPECT_TRUE(made);
    if (!made) return;
    server = std::move(*made);
    ctx_ = SSL_CTX_new(TLS_client_method());
    client_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(client_, in_, out_);
    SSL_set_connect_state(client_);
    // Bytes carried both ways until both ends are done.
    std::string why;
    for (int i = 0; i < 20; ++i) {
      const int rc = SSL_do_handshake(client_);
      std::string toServer = fromClient();
      if (!toServer.empty()) {
        server->received(toServer.data(), toServer.size());
        EXPECT_NE(server->handshake(why), http::TlsSession::Step::failed) << why;
      }
      std::string toClient;
      server->takeOutput(toClient);
      if (!toClient.empty()) BIO_write(in_, toClient.data(), static_cast<int>(toClient.size()));
      if (rc == 1 && toClient.empty() && toServer.empty()) break;
    }
    EXPECT_EQ(server->handshake(why), http::TlsSession::Step::done) << why;
  }
  ~Pair() {
    SSL_free(client_);
    SSL_CTX_free(ctx_);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // What the client has sent since the last call.
  std::string fromClient() {
    std::string out(BIO_ctrl_pending(out_), '\0');
    if (!out.empty()) out.resize(static_cast<size_t>(BIO_read(out_, out.data(), static_cast<int>(out.size()))));
    return out;
  }

  // `text` sent by the client in records of at most `record` bytes each.
  std::string encrypt(const std::string& text, size_t record) {
    for (size_t at = 0; at < text.size(); at += record) {
      const size_t n = std::min(record, text.size() - at);
      EXPECT_EQ(SSL_write(client_, text.data() + at, static_cast<int>(n)), static_cast<int>(n));
    }
    return fromClient();
  }

  // The client's close_notify.
  std::string closeClient() {
    EXPECT_GE(SSL_shutdown(client_), 0);
    return fromClient();
  }

  // Reads of `room` bytes until the session wants input or ends (then
  // `ended`).
  std::string drain(size_t room, bool* ended = nullptr) {
    std::string got;
    std::vector<char> buf(room);
    for (;;) {
      const long n = server->read(buf.data(), buf.size());
      if (n < 0 && ended != nullptr) *ended = true;
      if (n <= 0) return got;
      EXPECT_LE(static_cast<size_t>(n), room);
      got.append(buf.data(), static_cast<size_t>(n));
    }
  }

  std::unique_ptr<http::TlsSession> server;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* client_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

std::string pattern(size_t n, size_t salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return s;
}

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = test::makeTestPki(::testing::TempDir() + "tls_session_" + std::to_string(::getpid()) + "/pki");
    ASSERT_TRUE(pki) << "openssl could not make the test certificates";
    ctx_.use_certificate_chain_file(pki->serverCert);
    ctx_.use_private_key_file(pki->serverKey, boost::asio::ssl::context::pem);
  }

  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
};

TEST_F(TlsSessionTest, EveryByteInOrderWhateverTheArrivalsAndReads) {
  struct Case {
    const char* what;
    size_t record;  // the client's record size
    size_t piece;   // encrypted bytes per arrival (0: all at once)
    size_t room;    // the reader's buffer
  };
  const Case cases[] = {
      {"full records at once, one large read takes them all", 16384, 0, 64 * 1024},
      {"small reads take what one arrival brought, no input between", 16384, 0, 1000},
      {"arrivals of a few bytes, parts of headers and records", 5000, 7, 64 * 1024},
      {"arrivals of a record and a bit", 16384, 16384 + 40, 3000},
      {"many small records", 100, 4096, 64 * 1024},
  };
  for (const Case& c : cases) {
    Pair p(ctx_);
    ASSERT_TRUE(p.server);
    const std::string text = pattern(50'000, c.record);
    std::string wire = p.encrypt(text, c.record);
    std::string got;
    const size_t piece = c.piece == 0 ? wire.size() : c.piece;
    for (size_t at = 0; at < wire.size(); at += piece) {
      // Each arrival in a buffer of its own, spoilt once it is taken in:
      // the session must not read it after asking for more.
      std::string arrival = wire.substr(at, piece);
      p.server->received(arrival.data(), arrival.size());
      got += p.drain(c.room);
      arrival.assign(arrival.size(), '!');
    }
    EXPECT_EQ(got.size(), text.size()) << c.what;
    EXPECT_TRUE(got == text) << c.what;
    EXPECT_EQ(p.server->pendingInput(), 0u) << c.what;
  }
}

// Bytes that come while the last ones are not all taken in (a read had no
// room for them) are kept behind them; the caller's buffer of the first
// may be reused once the second is handed in.
TEST_F(TlsSessionTest, BytesArrivingBeforeTheLastAreTakenInKeepTheirOrder) {
  Pair p(ctx_);
  ASSERT_TRUE(p.server);
  const std::string first = pattern(40'000, 1), second = pattern(30'000, 2);
  std::string a = p.encrypt(first, 16384);
  std::string b = p.encrypt(second, 16384);
  p.server->received(a.data(), a.size());
  std::vector<char> buf(1000);
  ASSERT_EQ(p.server->read(buf.data(), buf.size()), 1000);
  EXPECT_GT(p.server->pendingInput(), 0u);
  p.server->received(b.data(), b.size());
  a.assign(a.size(), '!');
  std::string got(buf.data(), 1000);
  // A large read takes every whole record at hand, of both arrivals, not
  // one record per call.
  std::vector<char> large(64 * 1024);
  ASSERT_EQ(p.server->read(large.data(), large.size()), static_cast<long>(large.size()));
  got.append(large.data(), large.size());
  got += p.drain(64 * 1024);
  EXPECT_TRUE(got == first + second);
}

TEST_F(TlsSessionTest, ThePeersCloseComesAfterItsData) {
  Pair p(ctx_);
  ASSERT_TRUE(p.server);
  const std::string text = pattern(20'000, 3);
  std::string wire = p.encrypt(text, 16384);
  wire += p.closeClient();
  p.server->received(wire.data(), wire.size());
  bool ended = false;
  EXPECT_TRUE(p.drain(64 * 1024, &ended) == text);
  EXPECT_TRUE(ended);
  std::vector<char> buf(100);
  EXPECT_EQ(p.server->read(buf.data(), buf.size()), -1);
}

}  // namespace
}  // namespace lpa
