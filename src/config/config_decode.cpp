/*
 * Decodes a parsed YAML tree strictly into a Config. The walk goes from the root mapping to the
 * endpoint list and then to each endpoint, where a table links keys to struct members and the
 * member's type selects the conversion. Problems are collected rather than returned at once, so
 * one run reports them together, and a single problem makes the whole result an error. Null values
 * are accepted throughout and leave their target as it was, which lets the loader fill defaults
 * later.
 */
#include "config/config_decode.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/yaml_scalar.h"

namespace lpa {
namespace {

// Type names that the messages use for the records and their fields.
constexpr std::string_view kConfigType = "config.config";
constexpr std::string_view kEndpointType = "config.endpointConfig";
constexpr std::string_view kEndpointListType = "[]config.endpointConfig";

using TextField = std::string EndpointConfig::*;
using PortField = uint16_t EndpointConfig::*;
using NumberField = int64_t EndpointConfig::*;
using FlagField = bool EndpointConfig::*;
using FieldRef = std::variant<TextField, PortField, NumberField, FlagField>;

// Ties a YAML key to the member it fills. The alternative held by `field` carries the member's
// type, which later selects the decodeField overload.
struct FieldSpec {
  std::string_view key;
  FieldRef field;
};

// The position in this table is also the index into the `seen` flags of decodeEndpoint. The count
// must match the entries: a larger one would add entries with an empty key and a null member
// pointer.
const std::array<FieldSpec, 13> kEndpointFields = {{
    {"host", &EndpointConfig::host},
    {"port", &EndpointConfig::port},
    {"user", &EndpointConfig::user},
    {"password", &EndpointConfig::password},
    {"schema", &EndpointConfig::schema},
    {"max_connections", &EndpointConfig::maxConnections},
    {"read_pool_size_max", &EndpointConfig::readPoolSize},
    {"write_pool_size_max", &EndpointConfig::writePoolSize},
    {"connect_timeout", &EndpointConfig::connectTimeout},
    {"read_timeout", &EndpointConfig::readTimeout},
    {"write_timeout", &EndpointConfig::writeTimeout},
    {"enable_tls", &EndpointConfig::enableTls},
    {"allow_insecure_tls", &EndpointConfig::allowInsecureTls},
}};

constexpr std::string_view kEndpointsKey = "lumrin_endpoints";

// The value as shown in a message: in backquotes, cut to seven characters
// and "..." when it is longer than ten.
std::string shownValue(std::string_view v) {
  // Counts characters, not bytes, and records where the eighth one starts, so the cut cannot split
  // a multi-byte character. Ten letters are shown whole; abcdefghijk, with eleven, becomes abcdefg
  // followed by the dots.
  std::size_t chars = 0;
  std::size_t cut = v.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == 7) cut = i;
    ++chars;
  }
  if (chars > 10) return " `" + std::string(v.substr(0, cut)) + "...`";
  return " `" + std::string(v) + "`";
}

// Serves one run over one document. It keeps only a reference, so the document must outlive it.
class Decoder {
 public:
  explicit Decoder(const YamlDocument& doc) : doc_(doc) {}

  Result<Config> run() {
    Config cfg;
    // Node 0 is taken as the root of the document.
    decodeTop(0, cfg);
    if (problems_.empty()) return cfg;
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& p : problems_) msg.append("\n  ").append(p);
    return Error(std::move(msg));
  }

 private:
  void wrongKind(std::size_t i, std::string_view into) {
    const YamlNode& n = doc_.node(i);
    std::string what;
    switch (n.kind) {
      case YamlKind::sequence:
        what = n.tag.empty() ? "!!seq" : shortTag(n.tag);
        break;
      case YamlKind::mapping:
        what = n.tag.empty() ? "!!map" : shortTag(n.tag);
        break;
      default:
        what = resolveScalar(n.value, n.tag, n.plain).tag + shownValue(n.value);
        break;
    }
    problems_.push_back("line " + std::to_string(doc_.line(i)) + ": cannot unmarshal " + what + " into " +
                        std::string(into));
  }

  void fieldProblem(std::size_t keyIdx, std::string_view key, std::string_view what, std::string_view type) {
    problems_.push_back("line " + std::to_string(doc_.line(keyIdx)) + ": field " + std::string(key) + " " +
                        std::string(what) + " in type " + std::string(type));
  }

  // Null comes in two forms: a node of kind null, and a scalar that resolves to null from its
  // text, tag and style. Callers test this before the kind, so that neither form is reported as a
  // mismatch.
  bool isNull(std::size_t i) const {
    const YamlNode& n = doc_.node(i);
    if (n.kind == YamlKind::null) return true;
    return n.kind == YamlKind::scalar && resolveScalar(n.value, n.tag, n.plain).type == YamlType::null;
  }

  // The text of a mapping key, or false (with a problem noted) when the key
  // is a collection.
  bool keyText(std::size_t i, std::string& out) {
    const YamlNode& n = doc_.node(i);
    if (n.kind == YamlKind::sequence || n.kind == YamlKind::mapping) {
      wrongKind(i, "string");
      return false;
    }
    out = n.value;
    return true;
  }

  void decodeTop(std::size_t i, Config& cfg) {
    if (isNull(i)) return;
    const YamlNode& n = doc_.node(i);
    if (n.kind != YamlKind::mapping) {
      wrongKind(i, kConfigType);
      return;
    }
    bool endpointsSeen = false;
    // Children alternate between key and value, hence the step of two; the bound ensures that a
    // key has its value beside it.
    for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
      const std::size_t keyIdx = n.children[k];
      const std::size_t valIdx = n.children[k + 1];
      std::string key;
      // A bad key skips just its own pair, so problems further on are still reported.
      if (!keyText(keyIdx, key)) continue;
      if (key != kEndpointsKey) {
        fieldProblem(keyIdx, key, "not found", kConfigType);
        continue;
      }
      if (endpointsSeen) {
        fieldProblem(keyIdx, key, "already set", kConfigType);
        continue;
      }
      endpointsSeen = true;
      decodeEndpoints(valIdx, cfg.endpoints);
    }
  }

  void decodeEndpoints(std::size_t i, std::vector<EndpointConfig>& out) {
    // A null list gives no endpoints, unlike a null item within a list, which gives one.
    if (isNull(i)) return;
    const YamlNode& n = doc_.node(i);
    if (n.kind != YamlKind::sequence) {
      wrongKind(i, kEndpointListType);
      return;
    }
    for (std::size_t item : n.children) {
      EndpointConfig endpoint;
      // An item that is not a mapping is left out, but its recorded problem already makes the run
      // fail, so no shortened list reaches the caller.
      if (decodeEndpoint(item, endpoint)) out.push_back(std::move(endpoint));
    }
  }

  bool decodeEndpoint(std::size_t i, EndpointConfig& endpoint) {
    // A null item still counts as an endpoint with nothing given, so it ends up with all the
    // defaults.
    if (isNull(i)) return true;
    const YamlNode& n = doc_.node(i);
    if (n.kind != YamlKind::mapping) {
      wrongKind(i, kEndpointType);
      return false;
    }
    std::array<bool, kEndpointFields.size()> seen{};
    for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
      const std::size_t keyIdx = n.children[k];
      const std::size_t valIdx = n.children[k + 1];
      std::string key;
      if (!keyText(keyIdx, key)) continue;
      std::size_t f = 0;
      while (f < kEndpointFields.size() && kEndpointFields[f].key != key) ++f;
      if (f == kEndpointFields.size()) {
        fieldProblem(keyIdx, key, "not found", kEndpointType);
        continue;
      }
      if (seen[f]) {
        fieldProblem(keyIdx, key, "already set", kEndpointType);
        continue;
      }
      // Set before the value is decoded, so a null or wrongly typed value also uses up the key.
      // With port: null followed by port: 5433, the second is reported as already set.
      seen[f] = true;
      // The lambda is instantiated for each pointer type, and the referenced member's exact type
      // picks the overload. A member of a new type needs both an alternative in FieldRef and its
      // own decodeField.
      std::visit([&](auto member) { decodeField(valIdx, endpoint.*member); }, kEndpointFields[f].field);
    }
    return true;
  }

  // A text field takes any scalar as written.
  void decodeField(std::size_t i, std::string& out) {
    if (isNull(i)) return;
    const YamlNode& n = doc_.node(i);
    if (n.kind != YamlKind::scalar) {
      wrongKind(i, "string");
      return;
    }
    out = n.value;
  }

  // Only a scalar that resolves to a boolean is taken; numbers and other texts are not converted.
  // Every other case falls through to the report at the end.
  void decodeField(std::size_t i, bool& out) {
    if (isNull(i)) return;
    const YamlNode& n = doc_.node(i);
    if (n.kind == YamlKind::scalar) {
      const YamlScalarValue v = resolveScalar(n.value, n.tag, n.plain);
      if (v.type == YamlType::boolean) {
        out = v.boolean;
        return;
      }
    }
    wrongKind(i, "bool");
  }

  void decodeField(std::size_t i, int64_t& out) {
    if (isNull(i)) return;
    if (!integerValue(i, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out)) {
      wrongKind(i, "int64");
    }
  }

  void decodeField(std::size_t i, uint16_t& out) {
    if (isNull(i)) return;
    int64_t v = 0;
    // Reads into a wider variable first, so that 65536 or -1 is reported instead of wrapping when
    // narrowed to 16 bits.
    if (!integerValue(i, 0, std::numeric_limits<uint16_t>::max(), v)) {
      wrongKind(i, "uint16");
      return;
    }
    out = static_cast<uint16_t>(v);
  }

  // An integer scalar within [lo, hi]; a floating-point scalar counts when
  // it is a whole number within that range (10.0 reads as 10, 1.5 does not).
  bool integerValue(std::size_t i, int64_t lo, int64_t hi, int64_t& out) const {
    const YamlNode& n = doc_.node(i);
    if (n.kind != YamlKind::scalar) return false;
    const YamlScalarValue v = resolveScalar(n.value, n.tag, n.plain);
    if (v.type == YamlType::integer) {
      if (v.overflow) return false;
      if (v.negative) {
        if (lo >= 0) return false;                                    // the magnitude of a negative integer is never 0
        // For the lowest int64_t, lo + 1 negates to 2^63 - 1, and adding 1 as unsigned gives 2^63.
        const uint64_t limit = static_cast<uint64_t>(-(lo + 1)) + 1;  // |lo| without overflow
        if (v.magnitude > limit) return false;
        // A magnitude of 2^63 has no positive int64_t form to negate, so the lower bound itself is
        // returned.
        out = v.magnitude == limit ? lo : -static_cast<int64_t>(v.magnitude);
        return true;
      }
      if (v.magnitude > static_cast<uint64_t>(hi)) return false;
      out = static_cast<int64_t>(v.magnitude);
      return true;
    }
    if (v.type == YamlType::floating) {
      const double d = v.floating;
      // Infinities and NaN are refused first, since converting them to an integer is undefined.
      if (!std::isfinite(d) || std::trunc(d) != d) return false;
      // Compare against the bounds as doubles; 2^63 itself is out of range.
      if (d < static_cast<double>(lo) || d >= static_cast<double>(hi) + 1.0) return false;
      // For int64_t the upper bound rounds to 2^63 as a double and adding 1.0 leaves it there, so
      // the largest accepted value still fits. For a port the limit is 65536, which admits 65535.
      out = static_cast<int64_t>(d);
      return true;
    }
    return false;
  }

  const YamlDocument& doc_;
  std::vector<std::string> problems_;
};

}  // namespace

// Each call gets a fresh Decoder, so no problems carry over from an earlier document.
Result<Config> decodeConfig(const YamlDocument& doc) { return Decoder(doc).run(); }

}  // namespace lpa
