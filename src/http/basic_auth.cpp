/*
 * Checks HTTP Basic credentials against stored password hashes and caches the pairs that passed,
 * so that the costly hash does not run on each request. A header is decoded to a user and
 * password, and the pair becomes a keyed digest that indexes both the cache and the hashes in
 * progress. quick() answers from the cache alone and says slow when a hash is needed; slow() then
 * computes it, limited by a shared count of slots. One mutex guards the cache and the running
 * hashes, but is released while hashing. BasicAuthGates keeps one authenticator per user list and
 * hands each new one the same slots.
 */
#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <thread>

namespace lpa::http {

namespace {

// Also gives -1 for '=', so the caller has to handle padding before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped, anything else that
// is not of the alphabet fails, as do bits left over after the padding.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Padding is mandatory: "QQ==" decodes, "QQ" is refused here. Empty input passes and gives an
  // empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding may only fill the third and fourth places of the final group, since a single
        // character carries 6 bits, less than one byte.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // With one '=' the group carries two bytes, with two only one, and the bits below them must be
    // zero. "QQ==" gives 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose low 16 bits are
    // not zero, and is refused. So two different texts cannot stand for the same bytes by their
    // spare bits.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// Folds ASCII letters only, whatever the locale.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || !equalFold(header.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  auto decoded = decodeBase64(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits the pair, so a password may hold colons: "a:b:c" is user "a" with
  // password "b:c".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// A failed exchange reloads `now`, so the limit is tested again before each new try and the count
// cannot pass slots_ when threads race.
bool HashSlots::tryTake() {
  size_t now = taken_.load(std::memory_order_relaxed);
  do {
    if (now >= slots_) return false;
  } while (!taken_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
  return true;
}

// Call once per successful tryTake(); an extra call would let more hashes run than there are
// slots.
void HashSlots::give() { taken_.fetch_sub(1, std::memory_order_acq_rel); }

// hardware_concurrency() may be 0 when unknown, and fewer than 4 threads divide to 0, hence the
// floor of 1; 16 threads give 4.
size_t defaultHashSlots() { return std::max<size_t>(1, std::thread::hardware_concurrency() / 4); }

// `setting` is a stored hash: crypt reads the method and salt from its front, so the right
// password reproduces the whole string. Failure, reported as null or as a text starting with '*',
// becomes an empty string.
std::string cryptHash(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  data->initialized = 0;
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

BasicAuthenticator::BasicAuthenticator(Users users, std::shared_ptr<HashSlots> slots, BasicAuthSettings settings)
    : users_(std::move(users)), slots_(std::move(slots)), settings_(std::move(settings)) {
  if (!settings_.hasher) settings_.hasher = cryptHash;
  // A real stored hash, so that an unknown user costs a hash of the same kind as the first user's.
  if (!users_.empty()) dummyHash_ = users_.begin()->second;
  refusal_.status = 401;
  refusal_.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Www-Authenticate", "Basic"},
                      {"X-Content-Type-Options", "nosniff"}};
  refusal_.body = "Unauthorized\n";
  // From the system's random source, not the crypto library's, whose
  // per-thread generator would stay behind on the thread that made this.
  std::random_device random;
  for (size_t i = 0; i < sizeof secret_; i += sizeof(unsigned)) {
    unsigned v = random();
    std::memcpy(secret_ + i, &v, std::min(sizeof v, sizeof secret_ - i));
  }
  // The padded key blocks of HMAC: the key (shorter than a block) XOR 0x36
  // for the inner hash, XOR 0x5c for the outer one.
  sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  inner_.reset(EVP_MD_CTX_new());
  outer_.reset(EVP_MD_CTX_new());
  unsigned char ipad[64], opad[64];
  for (size_t i = 0; i < sizeof ipad; ++i) {
    const unsigned char k = i < sizeof secret_ ? secret_[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  // Each context has now absorbed exactly one 64-byte SHA-256 block, a state that cacheKey()
  // copies instead of hashing the key again. If a step fails, keyed_ stays false and cacheKey()
  // uses the one-call HMAC.
  keyed_ = sha256_ != nullptr && inner_ != nullptr && outer_ != nullptr &&
           EVP_DigestInit_ex(inner_.get(), sha256_.get(), nullptr) == 1 &&
           EVP_DigestUpdate(inner_.get(), ipad, sizeof ipad) == 1 &&
           EVP_DigestInit_ex(outer_.get(), sha256_.get(), nullptr) == 1 &&
           EVP_DigestUpdate(outer_.get(), opad, sizeof opad) == 1;
  // Either block would reveal the secret by a XOR with its constant.
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
}

std::string BasicAuthenticator::cacheKey(const BasicCredentials& c) const {
  // The user holds no NUL (refused before), so user NUL password is unique.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (keyed_) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned innerLen = 0;
    const char nul = '\0';
    // Works on copies, leaving the shared keyed contexts unchanged for other calls. The inner
    // digest covers user, NUL and password; the outer one covers that result.
    const bool ok =
        ctx != nullptr && EVP_MD_CTX_copy_ex(ctx.get(), inner_.get()) == 1 &&
        EVP_DigestUpdate(ctx.get(), c.user.data(), c.user.size()) == 1 && EVP_DigestUpdate(ctx.get(), &nul, 1) == 1 &&
        EVP_DigestUpdate(ctx.get(), c.password.data(), c.password.size()) == 1 &&
        EVP_DigestFinal_ex(ctx.get(), inner, &innerLen) == 1 && EVP_MD_CTX_copy_ex(ctx.get(), outer_.get()) == 1 &&
        EVP_DigestUpdate(ctx.get(), inner, innerLen) == 1 && EVP_DigestFinal_ex(ctx.get(), md, &len) == 1;
    OPENSSL_cleanse(inner, sizeof inner);
    if (ok) return std::string(reinterpret_cast<const char*>(md), len);
  }
  // The same HMAC in one call of the crypto library's.
  std::string msg = c.user;
  msg.push_back('\0');
  msg += c.password;
  len = 0;
  HMAC(EVP_sha256(), secret_, sizeof secret_, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  OPENSSL_cleanse(msg.data(), msg.size());
  return std::string(reinterpret_cast<const char*>(md), len);
}

// An expired entry counts as absent but stays in the map until remember() needs room.
bool BasicAuthenticator::remembered(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = verified_.find(key);
  return it != verified_.end() && it->second > std::chrono::steady_clock::now();
}

void BasicAuthenticator::remember(const std::string& key) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // When full, expired entries go first; if that frees nothing, the whole cache is emptied, which
  // only costs the dropped pairs another hash.
  if (verified_.size() >= settings_.cacheEntries) {
    std::erase_if(verified_, [now](const auto& e) { return e.second <= now; });
    if (verified_.size() >= settings_.cacheEntries) verified_.clear();
  }
  verified_[key] = now + settings_.cacheTime;
}

GateVerdict BasicAuthenticator::quick(std::optional<std::string_view> authorization) const {
  if (!authorization) return GateVerdict::refuse;
  auto creds = parseBasicAuthorization(*authorization);
  if (!creds || creds->user.find('\0') != std::string::npos) return GateVerdict::refuse;
  return remembered(cacheKey(*creds)) ? GateVerdict::pass : GateVerdict::slow;
}

GateVerdict BasicAuthenticator::slow(std::optional<std::string_view> authorization) const {
  if (!authorization) return GateVerdict::refuse;
  auto creds = parseBasicAuthorization(*authorization);
  if (!creds || creds->user.find('\0') != std::string::npos) return GateVerdict::refuse;
  const std::string key = cacheKey(*creds);
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    auto v = verified_.find(key);
    // Looked up again because another thread may have verified the pair since quick() missed it.
    if (v != verified_.end() && v->second > std::chrono::steady_clock::now()) return GateVerdict::pass;
    if (auto f = flights_.find(key); f != flights_.end()) {
      // The same pair is being hashed: its verdict is this one's too.
      auto other = f->second;
      // The wait releases the mutex, and the shared pointer keeps the Flight alive after the
      // hashing thread erases it from the map.
      flightDone_.wait(lock, [&] { return other->done; });
      return other->passed ? GateVerdict::pass : GateVerdict::refuse;
    }
    // Taken only after the lookup above, so requests that join a running hash use no slot. A
    // refusal for lack of slots is not recorded against the pair, which may pass on a later try.
    if (!slots_->tryTake()) {
      refusedBusy_.fetch_add(1, std::memory_order_relaxed);
      return GateVerdict::refuse;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
  }
  auto user = users_.find(creds->user);
  const bool known = user != users_.end();
  const std::string& stored = known ? user->second : dummyHash_;
  std::string computed = settings_.hasher(creds->password, stored);
  slots_->give();
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  const bool same =
      computed.size() == stored.size() && CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
  // `known` is needed because an unknown user is compared with the first user's hash, which that
  // user's password would match.
  const bool passed = known && same;
  // Must come before the flight is erased: a request arriving in between then finds the pair in
  // flights_ or in the cache, and does not hash it again. It takes the mutex itself, so it is
  // called outside the lock.
  if (passed) remember(key);
  {
    std::lock_guard lock(mutex_);
    flight->done = true;
    flight->passed = passed;
    flights_.erase(key);
  }
  flightDone_.notify_all();
  return passed ? GateVerdict::pass : GateVerdict::refuse;
}

}  // namespace lpa::http

namespace lpa::http {

BasicAuthGates::BasicAuthGates(BasicAuthSettings settings, size_t slots)
    : settings_(std::move(settings)), slots_(std::make_shared<HashSlots>(slots)) {}

std::shared_ptr<const RequestGate> BasicAuthGates::forUsers(std::shared_ptr<const BasicAuthenticator::Users> users) {
  if (!users || users->empty()) return nullptr;
  std::lock_guard lock(mutex_);
  // Compares the pointers, not the contents: a new list object brings a new authenticator with a
  // fresh secret and an empty cache. Keeping users_ also prevents a later list from reusing the
  // old one's address and being taken for it.
  if (users != users_) {
    current_ = std::make_shared<const BasicAuthenticator>(*users, slots_, settings_);
    users_ = std::move(users);
  }
  return current_;
}

}  // namespace lpa::http
