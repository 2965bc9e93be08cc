// The HTTP layer's own rare notes on standard error: plain lines that begin
// with the local date and time, outside the structured logger.
#pragma once

#include <string_view>

namespace lpa::http {

void writeDiagnostic(std::string_view text);

}  // namespace lpa::http
