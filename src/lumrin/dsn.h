// The key/value connection string of an endpoint: writing it from the
// configured settings and reading it back.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

// "host=... port=... user=... password=... database=... connect_timeout=...
// pool_max_conns=...", each pair only when its field is given. A value that
// holds whitespace, a single quote or a backslash is written in single quotes
// with \' and \\ escapes, so that it reads back exactly as configured.
std::string toDsn(const EndpointSettings& s);

// Writes one value so that parseConnString reads it back unchanged.
std::string quoteDsnValue(std::string_view v);

// Reads key=value pairs separated by whitespace. "dbname" is read as
// "database"; a later pair replaces an earlier one.
Result<std::map<std::string, std::string>> parseConnString(std::string_view dsn);

// The connection string with the value of every password pair replaced by
// "xxxxx"; works on strings that do not parse, too.
std::string maskPassword(std::string_view dsn);

}  // namespace lpa::lumrin
