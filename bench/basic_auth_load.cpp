// Load on an in-process listener whose handler answers at once (no
// database): the cost of basic authentication on the front end. N
// keep-alive connections send requests (a GET, or a POST with a body) for
// a while, with or without credentials checked, optionally beside F
// connections that each send one wrong password after another.
//
//   basic_auth_load <conns> <seconds> <auth 0|1> [flood] [body bytes]
#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/basic_auth.h"
#include "http/listener.h"
#include "support/basic_credentials.h"
#include "support/raw_http.h"

namespace {}  // namespace

// Starts a listener on a free loopback port in its own thread, then runs one thread per load or
// flood connection against it. The threads share only the prebuilt request strings, the stop flag
// and three counters. Rates come from counter differences taken after a warm-up.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: basic_auth_load <conns> <seconds> <auth 0|1> [flood] [body bytes]\n");
    return 2;
  }
  const int conns = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const bool auth = std::atoi(argv[3]) != 0;
  const int flood = argc > 4 ? std::atoi(argv[4]) : 0;
  const size_t bodyBytes = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The cost of 10 means 2^10 = 1024 bcrypt rounds per hash. A null random source makes libcrypt
  // fetch its own random bytes for the salt.
  if (crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt) == nullptr) return 1;
  auto users = std::make_shared<const lpa::http::BasicAuthenticator::Users>(
      lpa::http::BasicAuthenticator::Users{{"alice", lpa::http::cryptHash("secret", salt)}});
  lpa::http::BasicAuthGates gates;
  lpa::http::ConnectionSettings settings;
  // The lambda holds gates and users by reference, so both are declared before the listener and
  // outlive it. With auth 0 no gate function is set at all.
  if (auth) settings.gateFor = [&](const auto&) { return gates.forUsers(users); };
  auto listener = lpa::http::Listener::listen("127.0.0.1:0", settings);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message.c_str());
    return 1;
  }
  auto& l = **listener;
  std::thread server([&] {
    (void)l.serve([](lpa::http::ResponseWriter& w, lpa::http::Request& r) {
      // The whole body is read before the answer, so a POST is measured with its body transfer.
      auto body = r.readBody();
      (void)w.write(body ? "ok" : "error");
    });
  });
  const uint16_t port = l.port();
  const std::string creds = auth ? lpa::test::basicAuthorizationLine("alice:secret") : "";
  // Built once and sent unchanged by each connection, so the loops spend no time on formatting.
  const std::string request = bodyBytes == 0 ? lpa::test::simpleRequest("GET", "/metrics", creds)
                                             : "POST /write HTTP/1.1\r\nHost: b\r\n" + creds +
                                                   "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n" +
                                                   std::string(bodyBytes, 'x');
  const std::string wrong = lpa::test::simpleRequest("GET", "/write", lpa::test::basicAuthorizationLine("alice:wrong"));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> served{0}, failed{0}, flooded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      lpa::test::RawConnection c(port);
      while (!stop) {
        if (!c.send(request)) break;
        auto r = c.readResponse();
        if (!r || r->status != 200) {
          // A bad answer ends this thread, so one connection adds at most one to failed.
          ++failed;
          break;
        }
        ++served;
      }
    });
  }
  for (int i = 0; i < flood; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        // Each wrong password gets a fresh connection, and only a 401 answer counts as refused.
        lpa::test::RawConnection c(port);
        if (!c.send(wrong)) continue;
        auto r = c.readResponse();
        if (r && r->status == 401) ++flooded;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  const uint64_t before = served, floodBefore = flooded;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before stop is set, so requests finishing during shutdown stay out of the rate. With 5000
  // served before and 65000 now over 10 seconds, the result is 6000 requests/s.
  const uint64_t n = served - before, f = flooded - floodBefore;
  stop = true;
  // The clients end while the listener still serves; stopping it first could break requests in
  // flight and count them as failed.
  for (auto& t : threads) t.join();
  l.stop();
  server.join();
  std::printf("conns=%d auth=%d flood=%d body=%zu requests/s=%.0f refused/s=%.0f failed=%llu\n", conns, auth ? 1 : 0,
              flood, bodyBytes, double(n) / seconds, double(f) / seconds,
              static_cast<unsigned long long>(failed.load()));
  // Failures during the warm-up count here too.
  return failed == 0 ? 0 : 1;
}
