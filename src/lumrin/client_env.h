// The client library's own environment variables, and sealing them away at
// start-up once resolution has read them.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace lpa::lumrin {

// Every environment variable the PostgreSQL client library reads by itself
// when it connects.
const std::vector<std::string>& clientLibraryVariables();

// Removes clientLibraryVariables() from the process environment, so that a
// connection carries only what resolution made of them. Call once at
// start-up, after every endpoint is resolved and while the process still has
// a single thread; fails, changing nothing, when other threads exist.
Status sealClientEnvironment();

}  // namespace lpa::lumrin
