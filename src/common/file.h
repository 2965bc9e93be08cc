// Reading a whole file, with the failure texts the operator sees.
#pragma once

#include <string>

#include "common/error.h"

namespace lpa {

// The whole file. A failure reads "<op> <name>: <reason>", for example
// "open /no/such: no such file or directory" or "read /etc: is a directory".
Result<std::string> readWholeFile(const std::string& fileName);

}  // namespace lpa
