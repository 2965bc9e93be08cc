// The connection service file: named sections of key=value lines.
#pragma once

#include <string>

#include "common/error.h"
#include "lumrin/key_values.h"

namespace lpa::lumrin {

// The keys of section `service` of the file at `path` ("dbname" read as
// "database"). Fails when the file cannot be read or has a line that is not
// key=value ("failed to read service file: <path>"), or lacks the section
// ("unable to find service: <service>").
Result<KeyMap> readServiceFile(const std::string& path, const std::string& service);

}  // namespace lpa::lumrin
