// Durations as the pool keys of a connection string write them.
#pragma once

#include <optional>
#include <string_view>

#include "common/context.h"

namespace lpa::lumrin {

// Parses a duration such as "1h30m", "90s", "1.5h", "250ms" (units ns, us,
// µs, ms, s, m, h; an optional sign; "0" alone needs no unit).
std::optional<Clock::duration> parseDuration(std::string_view s);

}  // namespace lpa::lumrin
