// Resolution of a connection string into connection settings: the keys of
// the string merged over the layers beneath it (key_merge.h), then read into
// settings: credentials, time-outs, pool limits, the attempt list
// (attempts.h), the run-time parameters sent at start-up (every key that is
// neither a connection nor a pool key) and a password from the password
// file (pass_file.h).
#pragma once

#include <string_view>

#include "common/error.h"
#include "lumrin/key_merge.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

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

}  // namespace lpa::lumrin
