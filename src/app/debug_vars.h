// The diagnostic variables page: the command line and memory statistics of
// the process as one JSON object.
#pragma once

#include <string>
#include <vector>

#include "http/handler.h"

namespace lpa {

// "{\n" "\"cmdline\": [...]" ",\n" "\"memstats\": {...}" "\n}\n".
std::string debugVarsBody(const std::vector<std::string>& cmdline);

// Answers any method with debugVarsBody() as "application/json; charset=utf-8".
http::Handler makeDebugVarsHandler(std::vector<std::string> cmdline);

}  // namespace lpa
