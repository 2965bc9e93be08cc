// A row's time as the text of a timestamptz argument.
#pragma once

#include <string>

#include "common/labels.h"

namespace lpa::lumrin {

// Appends the time as "YYYY-MM-DD HH:MM:SS.mmm+00" (UTC, milliseconds
// truncated). Years after 9999 print all their digits; years before 1 print
// as the server reads them, "0001-... BC" for year 0 and so on.
void appendTimestampText(std::string& out, const TimePoint& t);

}  // namespace lpa::lumrin
