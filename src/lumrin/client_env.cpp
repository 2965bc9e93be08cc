#include "lumrin/client_env.h"

#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace lpa::lumrin {

const std::vector<std::string>& clientLibraryVariables() {
  static const std::vector<std::string> vars = [] {
    // Read by the client library besides its keywords' variables: the
    // service files' locations, the old TLS switch, its message catalogue,
    // and the session settings it sends at start-up on its own.
    std::vector<std::string> v{"PGSERVICEFILE", "PGSYSCONFDIR", "PGREQUIRESSL", "PGLOCALEDIR",
                               "PGDATESTYLE",   "PGTZ",         "PGGEQO"};
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (o->envvar && std::find(v.begin(), v.end(), o->envvar) == v.end()) v.emplace_back(o->envvar);
      }
      PQconninfoFree(opts);
    }
    return v;
  }();
  return vars;
}

Status sealClientEnvironment() {
  // unsetenv races with getenv on any other thread; the environment may only
  // change while the process has one thread.
  std::error_code ec;
  auto threads =
      std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), std::filesystem::directory_iterator());
  if (ec) return Error("cannot count the threads of the process: " + ec.message());
  if (threads != 1) {
    return Error("the client environment can only be sealed while the process has one thread, not " +
                 std::to_string(threads));
  }
  for (const auto& name : clientLibraryVariables()) ::unsetenv(name.c_str());
  return Status::ok();
}

}  // namespace lpa::lumrin
