#include "http/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/basic_credentials.h"
#include "support/bcrypt_hash.h"

namespace lpa {
namespace {

using http::BasicAuthenticator;
using http::GateVerdict;
using test::basicCredentials;
using test::bcryptHash;

TEST(BasicAuthorization, ParsesAsTheSchemeSays) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  const Case cases[] = {
      {basicCredentials("alice:secret"), true, "alice", "secret"},
      {"bAsIc " + basicCredentials("alice:secret").substr(6), true, "alice", "secret"},  // scheme in any case
      {basicCredentials("alice:"), true, "alice", ""},
      {basicCredentials(":pw"), true, "", "pw"},
      {basicCredentials("alice:a:b"), true, "alice", "a:b"},  // the user ends at the first colon
      {basicCredentials("alice"), false, "", ""},             // no colon
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},  // decodes to nothing: no colon
      {"Bearer " + basicCredentials("alice:secret").substr(6), false, "", ""},
      {"Basic  " + basicCredentials("alice:secret").substr(6), false, "", ""},  // two spaces
      {"Basic YWxpY2U6c2VjcmU", false, "", ""},                                 // padding missing
      {"Basic YWxpY2U6c2VjcmV0==x", false, "", ""},                             // data after padding
      {"Basic YW=pY2U6", false, "", ""},                                        // padding inside
      {"Basic %%%%", false, "", ""},
      {"Basic YR==", false, "", ""},  // bits left over after the padding
  };
  for (const Case& c : cases) {
    auto got = http::parseBasicAuthorization(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (!got) continue;
    EXPECT_EQ(got->user, c.user) << c.header;
    EXPECT_EQ(got->password, c.password) << c.header;
  }
}

// The authenticator with a hasher that counts its calls and hashes for real.
struct Fixture {
  explicit Fixture(size_t slots = 2, std::chrono::steady_clock::duration cacheTime = std::chrono::seconds(60))
      : auth({{"alice", bcryptHash("secret")}, {"bob", bcryptHash("other")}}, std::make_shared<http::HashSlots>(slots),
             http::BasicAuthSettings{.cacheTime = cacheTime,
                                     .hasher = [this](const std::string& p, const std::string& s) {
                                       ++hashes;
                                       return http::cryptHash(p, s);
                                     }}) {}
  // The verdict after the slow check, when the quick look wants one.
  GateVerdict check(std::optional<std::string_view> h) {
    auto v = auth.quick(h);
    return v == GateVerdict::slow ? auth.slow(h) : v;
  }
  std::atomic<int> hashes{0};
  BasicAuthenticator auth;
};

TEST(BasicAuthenticator, VerdictsAndTheirHashingCost) {
  struct Case {
    const char* what;
    std::optional<std::string> header;
    GateVerdict verdict;
    int hashes;  // an unknown user costs what a wrong password costs
  };
  const Case cases[] = {
      {"right", basicCredentials("alice:secret"), GateVerdict::pass, 1},
      {"another user's password", basicCredentials("alice:other"), GateVerdict::refuse, 1},
      {"wrong password", basicCredentials("alice:wrong"), GateVerdict::refuse, 1},
      {"unknown user", basicCredentials("mallory:secret"), GateVerdict::refuse, 1},
      {"user with NUL", basicCredentials(std::string("alice\0x:secret", 14)), GateVerdict::refuse, 0},
      {"missing", std::nullopt, GateVerdict::refuse, 0},
      {"malformed base64", std::string("Basic !!!!"), GateVerdict::refuse, 0},
      {"other scheme", std::string("Bearer abc"), GateVerdict::refuse, 0},
      {"no colon", basicCredentials("alicesecret"), GateVerdict::refuse, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.check(c.header), c.verdict) << c.what;
    EXPECT_EQ(f.hashes, c.hashes) << c.what;
  }
}

TEST(BasicAuthenticator, AVerifiedPairCostsNoHashingUntilItExpires) {
  Fixture f;
  const std::string right = basicCredentials("alice:secret");
  EXPECT_EQ(f.auth.quick(right), GateVerdict::slow);
  EXPECT_EQ(f.auth.slow(right), GateVerdict::pass);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(f.auth.quick(right), GateVerdict::pass);
  EXPECT_EQ(f.hashes, 1);
  // Another user, or another password of the same user, is not covered.
  EXPECT_EQ(f.auth.quick(basicCredentials("alice:secret2")), GateVerdict::slow);
  EXPECT_EQ(f.auth.quick(basicCredentials("bob:secret")), GateVerdict::slow);
  // A wrong password is never remembered: each try hashes again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.check(basicCredentials("alice:wrong")), GateVerdict::refuse);
  EXPECT_EQ(f.hashes, 4);

  Fixture expired(2, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(expired.check(right), GateVerdict::pass);
  EXPECT_EQ(expired.auth.quick(right), GateVerdict::slow);
  EXPECT_EQ(expired.check(right), GateVerdict::pass);
  EXPECT_EQ(expired.hashes, 2);
}

TEST(BasicAuthenticator, HashingBeyondTheSlotsIsRefusedUnhashed) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> hashing{0}, calls{0};
  BasicAuthenticator auth({{"alice", bcryptHash("secret")}}, std::make_shared<http::HashSlots>(2),
                          http::BasicAuthSettings{.hasher = [&](const std::string& p, const std::string& s) {
                            ++calls;
                            ++hashing;
                            std::unique_lock lock(m);
                            cv.wait(lock, [&] { return release; });
                            return http::cryptHash(p, s);
                          }});
  const std::string right = basicCredentials("alice:secret");
  auto a = std::async(std::launch::async, [&] { return auth.slow(basicCredentials("alice:wrong")); });
  auto b = std::async(std::launch::async, [&] { return auth.slow(right); });
  while (hashing < 2) std::this_thread::yield();
  // Both slots busy: another pair is refused at once, without hashing.
  EXPECT_EQ(auth.slow(basicCredentials("mallory:secret")), GateVerdict::refuse);
  EXPECT_EQ(auth.slow(basicCredentials("alice:wrong2")), GateVerdict::refuse);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(auth.refusedBusy(), 2u);
  // A pair being hashed: its repeat waits for that hashing and shares its
  // verdict (a sender's connections opened at once are not refused); had it
  // come later, it would find the pair remembered: no hashing either way.
  auto rightAgain = std::async(std::launch::async, [&] { return auth.slow(right); });
  EXPECT_EQ(rightAgain.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(a.get(), GateVerdict::refuse);
  EXPECT_EQ(b.get(), GateVerdict::pass);
  EXPECT_EQ(rightAgain.get(), GateVerdict::pass);
  EXPECT_EQ(calls, 2);
  // The slots are given back.
  EXPECT_EQ(auth.slow(basicCredentials("alice:wrong3")), GateVerdict::refuse);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(auth.refusedBusy(), 2u);
}

TEST(BasicAuthGates, OneAuthenticatorPerUserTable) {
  http::BasicAuthGates gates;
  EXPECT_EQ(gates.forUsers(nullptr), nullptr);
  EXPECT_EQ(gates.forUsers(std::make_shared<const BasicAuthenticator::Users>()), nullptr);
  auto users = std::make_shared<const BasicAuthenticator::Users>(BasicAuthenticator::Users{{"alice", bcryptHash("s")}});
  auto first = gates.forUsers(users);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(gates.forUsers(users), first);  // what it remembered stays
  auto replaced = std::make_shared<const BasicAuthenticator::Users>(*users);
  EXPECT_NE(gates.forUsers(replaced), first);  // a re-read table starts afresh
}

}  // namespace
}  // namespace lpa
