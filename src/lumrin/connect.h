// Making one database connection from resolved settings: the attempts in
// order, each non-blocking under the connect time-out and the caller's
// context.
#pragma once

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

// The server error inside a client library's connection failure text, as
// "SEVERITY: message (SQLSTATE code)". Expects the verbose form
// "FATAL:  28P01: message". Empty when there is none.
struct ServerErrorText {
  std::string text;
  std::string sqlstate;
};
std::optional<ServerErrorText> parseServerError(std::string_view libpqMessage);

}  // namespace lpa::lumrin
