/*
 * Produces a ready-to-use configuration from a YAML file or from built-in values, and renders one
 * back as a summary or as YAML. A file passes through reading, parsing and decoding, and the first
 * stage that fails ends the load with its error. Both sources then share the same check for
 * endpoints and the same filling of defaults, so the built-in endpoint is simply an empty one with
 * its gaps filled.
 */
#include "config/config.h"

#include "common/file.h"
#include "common/log.h"
#include "common/quote.h"
#include "config/config_decode.h"
#include "config/yaml_encode.h"
#include "config/yaml_tree.h"

namespace lpa {
namespace {

// Zero and the empty text count as not given, so a timeout written as 0 in the file also becomes
// the default. Fields not handled here keep what was decoded, zero included.
void fillDefaults(EndpointConfig& endpoint) {
  if (endpoint.host.empty()) endpoint.host = "localhost";
  if (endpoint.port == 0) endpoint.port = 5432;
  if (endpoint.user.empty()) endpoint.user = "lumrin";
  if (endpoint.connectTimeout == 0) endpoint.connectTimeout = 10;
  if (endpoint.readTimeout == 0) endpoint.readTimeout = 5;
  if (endpoint.writeTimeout == 0) endpoint.writeTimeout = 5;
}

Result<Config> readConfigFile(const std::string& fileName) {
  Result<std::string> text = readWholeFile(fileName);
  if (!text.isOk()) {
    return Error("reading configuration file " + quoteText(fileName) + " failed: " + text.error().message);
  }
  Result<YamlDocument> doc = parseYaml(text.value());
  if (!doc.isOk()) return wrap("error unmarshaling YAML", doc.error());
  Result<Config> cfg = decodeConfig(doc.value());
  if (!cfg.isOk()) return wrap("error unmarshaling YAML", cfg.error());
  return cfg;
}

// Appends "  key: value\n" (or "- key: value\n" for the first key of an item).
void appendField(std::string& out, bool first, std::string_view key, std::string_view value) {
  // Both prefixes are two characters wide, which keeps the keys of one item in the same column and
  // so in the same mapping. The value is written as it stands, so the caller must pass a finished
  // YAML scalar.
  out.append(first ? "- " : "  ").append(key).append(": ").append(value).push_back('\n');
}

}  // namespace

Result<Config> loadConfig(const std::string& fileName) {
  Config cfg;
  if (!fileName.empty()) {
    logger().info("Reading configuration from file", {{"filename", fileName}});
    Result<Config> read = readConfigFile(fileName);
    if (!read.isOk()) return read.error();
    cfg = std::move(read.value());
  } else {
    logger().warn("No configuration file used, falling back to built-in configuration");
    cfg.endpoints.emplace_back();
  }
  // An empty document or an empty list decodes without error, so the lack of endpoints has to be
  // caught here.
  if (cfg.endpoints.empty()) return Error("no Lumrin endpoints provided in configuration file");
  for (EndpointConfig& endpoint : cfg.endpoints) fillDefaults(endpoint);
  return cfg;
}

Config builtinConfig() {
  Result<Config> cfg = loadConfig("");
  // The empty name reads no file and adds one endpoint, so loadConfig has no error to return on
  // this path; the empty Config only completes the expression.
  return cfg.isOk() ? std::move(cfg.value()) : Config{};
}

std::string toString(const Config& cfg) {
  std::string out;
  for (const EndpointConfig& endpoint : cfg.endpoints) {
    // After the first endpoint the text holds at least its separators, so a non-empty text means
    // that a comma is due even if user, host and schema are empty.
    if (!out.empty()) out.push_back(',');
    out.append(endpoint.user).append("@").append(endpoint.host).append(":").append(std::to_string(endpoint.port));
    out.append("/").append(endpoint.schema);
  }
  return out;
}

std::string toYaml(const Config& cfg) {
  // The list is written as [] because a key with nothing after it would read as null.
  if (cfg.endpoints.empty()) return "lumrin_endpoints: []\n";
  std::string out = "lumrin_endpoints:\n";
  for (const EndpointConfig& endpoint : cfg.endpoints) {
    // The order here fixes the meaning of scalars[0] to scalars[3] in the calls below; change both
    // together.
    const std::pair<std::string_view, const std::string*> texts[] = {{"host", &endpoint.host},
                                                                     {"user", &endpoint.user},
                                                                     {"password", &endpoint.password},
                                                                     {"schema", &endpoint.schema}};
    std::string scalars[4];
    for (std::size_t i = 0; i < 4; ++i) {
      Result<std::string> s = yamlTextScalar(*texts[i].second);
      if (!s.isOk()) {
        logger().error("Serialization to YAML failed", {{"err", s.error()}});
        // Returning the empty text also discards the endpoints already rendered, so a caller does
        // not get a partial document.
        return "";
      }
      scalars[i] = std::move(s.value());
    }
    // Decimal numbers and true or false are plain YAML scalars already, so they skip the text
    // encoder and its error path.
    const auto num = [](int64_t v) { return std::to_string(v); };
    const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    appendField(out, true, "host", scalars[0]);
    appendField(out, false, "port", std::to_string(endpoint.port));
    appendField(out, false, "user", scalars[1]);
    appendField(out, false, "password", scalars[2]);
    appendField(out, false, "schema", scalars[3]);
    appendField(out, false, "max_connections", num(endpoint.maxConnections));
    appendField(out, false, "read_pool_size_max", num(endpoint.readPoolSize));
    appendField(out, false, "write_pool_size_max", num(endpoint.writePoolSize));
    appendField(out, false, "connect_timeout", num(endpoint.connectTimeout));
    appendField(out, false, "read_timeout", num(endpoint.readTimeout));
    appendField(out, false, "write_timeout", num(endpoint.writeTimeout));
    appendField(out, false, "enable_tls", flag(endpoint.enableTls));
    appendField(out, false, "allow_insecure_tls", flag(endpoint.allowInsecureTls));
  }
  return out;
}

}  // namespace lpa
