// Making one database connection from resolved settings: the attempts in
// order, each non-blocking under the connect time-out and the caller's
// context.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/pg_handles.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

// Connects, trying the attempts in order; a login refused for a wrong
// password, a missing database or a missing connect right ends the search.
// The connection is returned in non-blocking mode. A failure reads
// "failed to connect to `host=H user=U database=D`: STEP (CAUSE)".
Result<PGconnPtr> connect(const ConnSettings& s, const Context& ctx);

// The client library's keywords and values for one attempt to `address` (a
// numeric address; empty for a socket directory). Every keyword that has a
// neutral value is set, so that the library's own environment variables and
// default files add nothing.
std::vector<std::pair<std::string, std::string>> attemptKeywords(const ConnSettings& s, const Attempt& a,
                                                                 const std::string& address);

// The server error inside a client library's connection failure text, as
// "SEVERITY: message (SQLSTATE code)". Expects the verbose form
// "FATAL:  28P01: message". Empty when there is none.
struct ServerErrorText {
  std::string text;
  std::string sqlstate;
};
std::optional<ServerErrorText> parseServerError(std::string_view libpqMessage);

}  // namespace lpa::lumrin
