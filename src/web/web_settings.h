// The web configuration file (-web.config.file): TLS on the listener, the
// header fields added to every response and the users of basic
// authentication. WebSettings is one file read and checked; WebConfigSource
// holds the last good settings of one file and reads it again when it (or a
// certificate, key or CA file it names) has changed.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/connection_policy.h"

namespace lpa::web {

struct WebSettings : http::ConnectionPolicy {  // one parsed, validated file (immutable once built)
  std::shared_ptr<boost::asio::ssl::context> tls;                  // null: plain HTTP
  std::vector<std::pair<std::string, std::string>> headers;        // http_server_config.headers
  std::map<std::string, std::string, std::less<>> basicAuthUsers;  // user -> bcrypt hash; empty: no authentication

  boost::asio::ssl::context* tlsContext() const override { return tls.get(); }
  const std::vector<std::pair<std::string, std::string>>& responseHeaders() const override { return headers; }
};

// Reads and checks the file at `path`. An empty path gives the plain
// settings (no TLS, no header, no user). `namedFiles` gets the files the
// settings were read from, the file itself first.
Result<std::shared_ptr<const WebSettings>> loadWebSettings(const std::string& path,
                                                           std::vector<std::string>* namedFiles = nullptr);

// Whether `hash` has the form of a bcrypt hash ($2a$, $2b$ or $2y$, a cost of
// 04 to 31, 53 characters of its alphabet).
bool isBcryptHash(std::string_view hash);

// The response header fields a web configuration file may not set.
bool isReservedHeader(std::string_view name);

// Holds the last good WebSettings of one file; current() re-reads when the files changed.
class WebConfigSource : public http::ConnectionPolicySource {
 public:
  // Fails as loadWebSettings does: the first read must succeed.
  static Result<std::unique_ptr<WebConfigSource>> open(const std::string& path);

  std::shared_ptr<const WebSettings> current();
  std::shared_ptr<const http::ConnectionPolicy> policyForConnection() override { return current(); }

 private:
  explicit WebConfigSource(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::mutex mu_;
  std::shared_ptr<const WebSettings> settings_;
  std::vector<std::string> watched_;  // the file itself, then the files it names
  std::string stampKey_;              // device, inode, size and mtime of each watched file
  std::string failedKey_;             // the stamps of the last change that failed to load
};

}  // namespace lpa::web
