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
struct endpointConfig {
  std::string Host;               // host: default "localhost"
  uint16_t Port = 0;              // port: default 5432
  std::string User;               // user: default "lumrin"
  std::string Password;           // password: never printed
  std::string Schema;             // schema: search path and database name
  int64_t MaxConnections = 0;     // max_connections
  int64_t ReadPoolSize = 0;       // read_pool_size_max
  int64_t WritePoolSize = 0;      // write_pool_size_max
  int64_t ConnectTimeout = 0;     // connect_timeout (seconds): default 10
  int64_t ReadTimeout = 0;        // read_timeout (seconds): default 5
  int64_t WriteTimeout = 0;       // write_timeout (seconds): default 5
  bool EnableTLS = false;         // enable_tls
  bool AllowInsecureTLS = false;  // allow_insecure_tls

  bool operator==(const endpointConfig&) const = default;
};

// The whole configuration: the endpoints in file order (the round-robin order).
struct config {
  std::vector<endpointConfig> Endpoints;  // lumrin_endpoints

  bool operator==(const config&) const = default;
};

// Reads and strictly decodes the file, then fills the defaults. An empty
// file name selects the built-in configuration of one endpoint.
Result<config> loadConfig(const std::string& fileName);

// The configuration that loadConfig("") gives: one endpoint, all defaults.
config builtinConfig();

// One-line endpoint summary "user@host:port/schema,..." (no password).
std::string toString(const config& cfg);

// Block-style YAML rendering of the configuration, ending in a line break;
// the empty text if the writer fails (logged).
std::string toYaml(const config& cfg);

}  // namespace lpa
