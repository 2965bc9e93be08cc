/*
 * Turns an optional YAML file into a list of endpoints, and renders such a list back as text.
 * loadConfig() reads, parses and decodes the file, or starts from one blank endpoint when the name
 * is empty; both paths then meet at the same emptiness check and the same defaults.
 * builtinConfig() takes the blank path. Loading failures come back as Result errors, while
 * toYaml() logs its own and returns an empty string.
 */
#include "server/config.h"

#include "server/config_decode.h"
#include "server/config_file.h"
#include "server/log.h"
#include "server/yaml_encode.h"
#include "server/yaml_tree.h"

namespace lpa {
namespace {

// Zero and the empty string count as unset, so a port of 0 written in the file also becomes 5432.
// Fields not named here, such as the schema and the pool sizes, keep what they hold.
void fillDefaults(endpointConfig& ep) {
  if (ep.Host.empty()) ep.Host = "localhost";
  if (ep.Port == 0) ep.Port = 5432;
  if (ep.User.empty()) ep.User = "lumrin";
  if (ep.ConnectTimeout == 0) ep.ConnectTimeout = 10;
  if (ep.ReadTimeout == 0) ep.ReadTimeout = 5;
  if (ep.WriteTimeout == 0) ep.WriteTimeout = 5;
}

// Parsing and decoding failures share one prefix; only a failed read names the file.
Result<config> readConfigFile(const std::string& fileName) {
  Result<std::string> text = readWholeFile(fileName);
  if (!text.isOk()) {
    return Error("reading configuration file " + quoteText(fileName) + " failed: " + text.error().message);
  }
  Result<yamlDocument> doc = parseYaml(text.value());
  if (!doc.isOk()) return wrap("error unmarshaling YAML", doc.error());
  Result<config> cfg = decodeConfig(doc.value());
  if (!cfg.isOk()) return wrap("error unmarshaling YAML", cfg.error());
  return cfg;
}

// Appends "  key: value\n" (or "- key: value\n" for the first key of an item).
void appendField(std::string& out, bool first, std::string_view key, std::string_view value) {
  out.append(first ? "- " : "  ").append(key).append(": ").append(value).push_back('\n');
}

}  // namespace

Result<config> loadConfig(const std::string& fileName) {
  config cfg;
  if (!fileName.empty()) {
    logger().info("Reading configuration from file", {{"filename", fileName}});
    Result<config> read = readConfigFile(fileName);
    if (!read.isOk()) return read.error();
    cfg = std::move(read.value());
  } else {
    logger().warn("No configuration file used, falling back to built-in configuration");
    // The blank endpoint gets its values from fillDefaults() below, and its presence lets this
    // path pass the emptiness check.
    cfg.Endpoints.emplace_back();
  }
  if (cfg.Endpoints.empty()) return Error("no Lumrin endpoints provided in configuration file");
  for (endpointConfig& ep : cfg.Endpoints) fillDefaults(ep);
  return cfg;
}

config builtinConfig() {
  Result<config> cfg = loadConfig("");
  return cfg.isOk() ? std::move(cfg.value()) : config{};
}

// Gives, for example, "lumrin@localhost:5432/main", with commas between endpoints. The password is
// left out, unlike in toYaml().
std::string toString(const config& cfg) {
  std::string out;
  for (const endpointConfig& ep : cfg.Endpoints) {
    if (!out.empty()) out.push_back(',');
    out.append(ep.User).append("@").append(ep.Host).append(":").append(std::to_string(ep.Port));
    out.append("/").append(ep.Schema);
  }
  return out;
}

std::string toYaml(const config& cfg) {
  // A key with nothing after it would read back as null, so an empty list is spelled out.
  if (cfg.Endpoints.empty()) return "lumrin_endpoints: []\n";
  std::string out = "lumrin_endpoints:\n";
  for (const endpointConfig& ep : cfg.Endpoints) {
    // The order here fixes the indexes into scalars used below: 0 host, 1 user, 2 password, 3
    // schema.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"host", &ep.Host}, {"user", &ep.User}, {"password", &ep.Password}, {"schema", &ep.Schema}};
    std::string scalars[4];
    for (std::size_t i = 0; i < 4; ++i) {
      Result<std::string> s = yamlTextScalar(*texts[i].second);
      if (!s.isOk()) {
        logger().error("Serialization to YAML failed", {{"err", s.error()}});
        // Gives up the whole text, including endpoints already rendered, so no partial document is
        // returned.
        return "";
      }
      scalars[i] = std::move(s.value());
    }
    const auto num = [](int64_t v) { return std::to_string(v); };
    const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    // The first field written opens the list item with its dash; the others are indented to line
    // up under it.
    appendField(out, true, "host", scalars[0]);
    appendField(out, false, "port", std::to_string(ep.Port));
    appendField(out, false, "user", scalars[1]);
    appendField(out, false, "password", scalars[2]);
    appendField(out, false, "schema", scalars[3]);
    appendField(out, false, "max_connections", num(ep.MaxConnections));
    appendField(out, false, "read_pool_size_max", num(ep.ReadPoolSize));
    appendField(out, false, "write_pool_size_max", num(ep.WritePoolSize));
    appendField(out, false, "connect_timeout", num(ep.ConnectTimeout));
    appendField(out, false, "read_timeout", num(ep.ReadTimeout));
    appendField(out, false, "write_timeout", num(ep.WriteTimeout));
    appendField(out, false, "enable_tls", flag(ep.EnableTLS));
    appendField(out, false, "allow_insecure_tls", flag(ep.AllowInsecureTLS));
  }
  return out;
}

}  // namespace lpa
