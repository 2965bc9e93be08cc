// Key merging: the built-in defaults, the client environment variables, the
// connection service file's section and the connection string, merged into
// one key map in that order of precedence (later wins).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "lumrin/key_values.h"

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

// The keys of the connection string `fromDsn` over the layers below it. A
// "service" key, from any layer, brings in that section of the service file
// (from "servicefile"), below the string's own keys. Fails only on the
// service file.
Result<KeyMap> mergeKeys(const KeyMap& fromDsn, const ResolveEnvironment& env);

}  // namespace lpa::lumrin
