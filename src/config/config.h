// The config folder: the configuration file, its decoding and the YAML
// reader and writer. It depends on common/ only.
//
// The adapter's configuration: the database endpoints, read once at start-up
// from a YAML file (or the built-in single endpoint), with defaults filled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace lpa {

// One database endpoint. Zero or the empty text means "not given"; the
// fields with a default get it at load time.
struct EndpointConfig {
  std::string host;               // host: default "localhost"
  uint16_t port = 0;              // port: default 5432
  std::string user;               // user: default "lumrin"
  std::string password;           // password: never printed
  std::string schema;             // schema: search path and database name
  int64_t maxConnections = 0;     // max_connections
  int64_t readPoolSize = 0;       // read_pool_size_max
  int64_t writePoolSize = 0;      // write_pool_size_max
  int64_t connectTimeout = 0;     // connect_timeout (seconds): default 10
  int64_t readTimeout = 0;        // read_timeout (seconds): default 5
  int64_t writeTimeout = 0;       // write_timeout (seconds): default 5
  bool enableTls = false;         // enable_tls
  bool allowInsecureTls = false;  // allow_insecure_tls

  bool operator==(const EndpointConfig&) const = default;
};

// The whole configuration: the endpoints in file order (the round-robin order).
struct Config {
  std::vector<EndpointConfig> endpoints;  // lumrin_endpoints

  bool operator==(const Config&) const = default;
};

// Reads and strictly decodes the file, then fills the defaults. An empty
// file name selects the built-in configuration of one endpoint.
Result<Config> loadConfig(const std::string& fileName);

// The configuration that loadConfig("") gives: one endpoint, all defaults.
Config builtinConfig();

// One-line endpoint summary "user@host:port/schema,..." (no password).
std::string toString(const Config& cfg);

// Block-style YAML rendering of the configuration, ending in a line break;
// the empty text if the writer fails (logged).
std::string toYaml(const Config& cfg);

}  // namespace lpa
