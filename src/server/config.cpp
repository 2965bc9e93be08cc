#include "server/config.h"

namespace lpa {

Result<config> loadConfig(const std::string& fileName) {
  (void)fileName;
  return Error("no Lumrin endpoints provided in configuration file");
}

config builtinConfig() {
  config c;
  c.Endpoints.emplace_back();
  return c;
}

std::string toString(const config&) { return {}; }
std::string toYaml(const config&) { return {}; }

}  // namespace lpa
