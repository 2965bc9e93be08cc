// Basic authentication of requests against a table of users and their
// bcrypt hashes. A verified (user, password) pair is remembered for a short
// while under a keyed hash of the two, so that a sender's steady stream of
// requests pays bcrypt once; the hashing of unverified pairs is capped (the
// excess refused unhashed), so that a flood of wrong passwords cannot take
// the processors; a user not in the table costs the same hashing as a wrong
// password. Requests with the same pair that come while it is being hashed
// wait for that one hashing instead of taking slots of their own: a
// sender's connections opened at once pay bcrypt once and are not refused.
// bcrypt runs only in slow(), which the connection runs on a worker.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request_gate.h"

namespace lpa::http {

// The user and password of an Authorization header of the Basic scheme: the
// scheme name in any case, one space, the standard base64 (padded) of
// "user:password"; the user is what comes before the first colon.
struct BasicCredentials {
  std::string user, password;
};
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header);

// bcrypt computations running at once, shared by the authenticators of
// successive user tables.
class HashSlots {
 public:
  explicit HashSlots(size_t slots) : slots_(slots == 0 ? 1 : slots) {}
  bool tryTake();
  void give();
  size_t capacity() const { return slots_; }

 private:
  const size_t slots_;
  std::atomic<size_t> taken_{0};
};

// max(1, processors / 4).
size_t defaultHashSlots();

struct BasicAuthSettings {
  std::chrono::steady_clock::duration cacheTime = std::chrono::seconds(60);
  size_t cacheEntries = 4096;
  // The hash of `password` with `setting` (a stored hash, whose salt and cost
  // it takes), in the stored form; empty when it cannot be computed. Empty:
  // the system's crypt_r.
  std::function<std::string(const std::string& password, const std::string& setting)> hasher;
};

// The system's crypt_r; empty on failure.
std::string cryptHash(const std::string& password, const std::string& setting);

class BasicAuthenticator : public RequestGate {
 public:
  using Users = std::map<std::string, std::string, std::less<>>;  // user -> bcrypt hash

  // `users` must not be empty.
  BasicAuthenticator(Users users, std::shared_ptr<HashSlots> slots, BasicAuthSettings settings = {});

  GateVerdict quick(std::optional<std::string_view> authorization) const override;
  GateVerdict slow(std::optional<std::string_view> authorization) const override;
  const GateRefusal& refusal() const override { return refusal_; }

  // Requests refused unhashed because every hash slot was busy.
  uint64_t refusedBusy() const { return refusedBusy_.load(std::memory_order_relaxed); }

 private:
  std::string cacheKey(const BasicCredentials& c) const;
  bool remembered(const std::string& key) const;
  void remember(const std::string& key) const;

  Users users_;
  // Hashed in place of an unknown user's: a configured one, so the cost is
  // that of a wrong password.
  std::string dummyHash_;
  std::shared_ptr<HashSlots> slots_;
  BasicAuthSettings settings_;
  GateRefusal refusal_;
  // The key: HMAC-SHA-256 under a random secret, its two padded key blocks
  // hashed once here, so that a request's key costs two copies of a hash
  // state and no look-up of the algorithm in the crypto library.
  struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
  };
  std::unique_ptr<EVP_MD, DigestFree> sha256_;
  std::unique_ptr<EVP_MD_CTX, DigestFree> inner_, outer_;
  bool keyed_ = false;
  unsigned char secret_[32];
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::chrono::steady_clock::time_point> verified_;
  // Pairs being hashed, and what their hashing found once done.
  struct Flight {
    bool done = false;
    bool passed = false;
  };
  mutable std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  mutable std::condition_variable flightDone_;
  mutable std::atomic<uint64_t> refusedBusy_{0};
};

}  // namespace lpa::http

namespace lpa::http {

// The authenticator of the user table of the moment: the same one (and its
// remembered pairs) while the table is the same object, a new one when the
// table is replaced; the hash slots are shared by all of them.
class BasicAuthGates {
 public:
  explicit BasicAuthGates(BasicAuthSettings settings = {}, size_t slots = defaultHashSlots());
  // Null when `users` is null or empty (no authentication).
  std::shared_ptr<const RequestGate> forUsers(std::shared_ptr<const BasicAuthenticator::Users> users);

 private:
  BasicAuthSettings settings_;
  std::shared_ptr<HashSlots> slots_;
  std::mutex mutex_;
  std::shared_ptr<const BasicAuthenticator::Users> users_;
  std::shared_ptr<const BasicAuthenticator> current_;
};

}  // namespace lpa::http
