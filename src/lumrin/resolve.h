// Resolution of a connection string into connection settings: built-in
// defaults, the client environment variables, the connection service file
// and the string itself, in that order of precedence (later wins).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

// Where resolution looks for the environment; tests substitute their own.
struct ResolveEnvironment {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::optional<std::string> homeDir;  // none: the rows that need it are left out
  std::optional<std::string> osUser;
  // Candidate socket directories for the default host, in order.
  std::vector<std::string> socketDirs{"/var/run/postgresql", "/private/tmp", "/tmp"};

  // The process's own environment and user.
  static ResolveEnvironment process();
};

struct ResolveOptions {
  // The endpoint brings TLS settings of its own (applyEndpointTls): the TLS
  // keys of the string and the environment are neither read nor checked,
  // and every network host gets one attempt, which those settings replace.
  bool endpointTls = false;
};

// Resolves `dsn`. A failure reads "cannot parse `<dsn, password masked>`:
// <reason>".
Result<ConnSettings> resolveConnString(std::string_view dsn, const ResolveEnvironment& env,
                                       const ResolveOptions& opts = {});
inline Result<ConnSettings> resolveConnString(std::string_view dsn, const ResolveOptions& opts = {}) {
  return resolveConnString(dsn, ResolveEnvironment::process(), opts);
}

// Every environment variable the PostgreSQL client library reads by itself
// when it connects.
const std::vector<std::string>& clientLibraryVariables();

// Removes clientLibraryVariables() from the process environment, so that a
// connection carries only what resolution made of them. Call once at
// start-up, after every endpoint is resolved and while the process still has
// a single thread; fails, changing nothing, when other threads exist.
Status sealClientEnvironment();

// Parses a duration such as "1h30m", "90s", "1.5h", "250ms".
std::optional<Clock::duration> parseDuration(std::string_view s);

// Looks `host`, `port`, `database`, `user` up in the password file text;
// returns the password of the first matching entry.
std::optional<std::string> lookupPassFile(std::string_view fileText, std::string_view host, std::string_view port,
                                          std::string_view database, std::string_view user);

}  // namespace lpa::lumrin
