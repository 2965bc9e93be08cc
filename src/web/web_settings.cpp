/*
 * Turns a decoded web file into checked settings and keeps the latest good set at hand.
 * loadWebSettings reads, decodes, builds the TLS context and checks headers and users, returning
 * at the first error, so settings come out whole or not at all. WebConfigSource::open does this
 * once and notes a stamp of the files involved; current() compares stamps on each call and loads
 * again only when they differ. A failed reload leaves the old settings in place.
 */
#include "web/web_settings.h"

#include <strings.h>
#include <sys/stat.h>

#include <array>

#include "common/file.h"
#include "common/log.h"
#include "web/tls_server_context.h"
#include "web/web_file.h"

namespace lpa::web {
namespace {

// Set by this server for each response, or describing its body, or
// credentials: a file may not change them.
constexpr std::array<std::string_view, 11> kReserved = {
    "Authorization", "Connection", "Content-Encoding", "Content-Length", "Content-Range", "Content-Type",
    "Cookie",        "Date",       "Server",           "Set-Cookie",     "Transfer-Encoding",
};

// The characters allowed in an HTTP header name. "X-Frame-Options" passes; an empty name, or one
// with a space, colon or line break, does not.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // as control characters. An empty value passes; CR and LF do not.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Device, inode, size and modification time of each file, as one text; a
// file that cannot be looked at counts as its own state.
std::string stampOf(const std::vector<std::string>& files) {
  std::string key;
  for (const std::string& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      key += "-;";
      continue;
    }
    // Replacing a file by renaming another over it shows in the inode, even if size and time are
    // equal.
    key += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
  }
  return key;
}

}  // namespace

bool isBcryptHash(std::string_view h) {
  // The length test comes first, since the fixed positions after it need those bytes. In
  // "$2b$12$..." the digits at 4 and 5 give cost 1 * 10 + 2 = 12, and the remaining 53 characters
  // start at 7.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : h.substr(7)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool isReservedHeader(std::string_view name) {
  for (std::string_view r : kReserved) {
    // Equal sizes are required first: strncasecmp then compares whole names, and neither view
    // needs a terminating zero.
    if (r.size() == name.size() && ::strncasecmp(r.data(), name.data(), r.size()) == 0) return true;
  }
  return false;
}

Result<std::shared_ptr<const WebSettings>> loadWebSettings(const std::string& path, std::vector<std::string>* named) {
  auto settings = std::make_shared<WebSettings>();
  // Returns before `named` is touched, so a source without a path watches nothing.
  if (path.empty()) return std::shared_ptr<const WebSettings>(settings);
  std::vector<std::string> files{path};
  Result<std::string> text = readWholeFile(path);
  if (!text) return text.error();
  Result<WebFile> file = decodeWebFile(*text);
  if (!file) return file.error();
  if (file->tls) {
    Result<std::shared_ptr<boost::asio::ssl::context>> ctx = makeTlsServerContext(*file->tls, files);
    if (!ctx) return ctx.error();
    settings->tls = std::move(*ctx);
  }
  for (auto& [name, value] : file->headers) {
    if (!isToken(name)) return Error("invalid header name " + name);
    if (isReservedHeader(name)) return Error("setting header " + name + " is not allowed");
    if (!isFieldValue(value)) return Error("invalid value for header " + name);
    settings->headers.emplace_back(std::move(name), std::move(value));
  }
  for (auto& [user, hash] : file->basicAuthUsers) {
    // Basic credentials are sent as "user:password" and split at the first colon, so a name
    // containing one could never match.
    if (user.empty() || user.find(':') != std::string::npos) return Error("invalid user name in basic_auth_users");
    if (!isBcryptHash(hash)) return Error("basic_auth_users: the password hash of user " + user + " is not bcrypt");
  }
  settings->basicAuthUsers = std::move(file->basicAuthUsers);
  if (named != nullptr) *named = std::move(files);
  return std::shared_ptr<const WebSettings>(settings);
}

Result<std::unique_ptr<WebConfigSource>> WebConfigSource::open(const std::string& path) {
  std::unique_ptr<WebConfigSource> src(new WebConfigSource(path));
  Result<std::shared_ptr<const WebSettings>> first = loadWebSettings(path, &src->watched_);
  if (!first) return first.error();
  src->settings_ = std::move(*first);
  src->stampKey_ = stampOf(src->watched_);
  return src;
}

std::shared_ptr<const WebSettings> WebConfigSource::current() {
  // Held through a reload as well, so one caller reloads while the others wait for its result.
  std::lock_guard<std::mutex> lock(mu_);
  if (path_.empty()) return settings_;
  std::string key = stampOf(watched_);
  // failedKey_ keeps an unchanged bad file from being read and logged again on each call. If the
  // files return to the stamps of the good load, the first test matches and the settings in force
  // still fit.
  if (key == stampKey_ || key == failedKey_) return settings_;
  std::vector<std::string> files;
  Result<std::shared_ptr<const WebSettings>> fresh = loadWebSettings(path_, &files);
  if (!fresh) {
    failedKey_ = key;
    logger().error("Error reloading web configuration, the last good one stays in force",
                   {{"web_config", path_}, {"err", fresh.error()}});
    return settings_;
  }
  settings_ = std::move(*fresh);
  // A reload can name other files, so the list is replaced before the new stamp is taken from it.
  watched_ = std::move(files);
  stampKey_ = stampOf(watched_);
  failedKey_.clear();
  return settings_;
}

}  // namespace lpa::web
