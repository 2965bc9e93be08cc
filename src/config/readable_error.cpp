#include "config/readable_error.h"

#include <array>
#include <utility>
#include <vector>

namespace lpa {

namespace {

bool consumePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// What a decoder type name stands for.
std::string_view expectedThing(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes = {{
      {"string", "a text"},
      {"bool", "true or false"},
      {"int64", "a whole number"},
      {"uint16", "a port number (a whole number from 0 to 65535)"},
      {"config.config", "a mapping of settings (such as lumrin_endpoints:)"},
      {"config.endpointConfig", "an endpoint entry (a mapping of host:, port:, ...)"},
      {"[]config.endpointConfig", "a list of endpoint entries"},
  }};
  for (const auto& [name, words] : kTypes) {
    if (name == type) return words;
  }
  return type;
}

// Where a setting is looked up.
std::string_view settingsOf(std::string_view type) {
  if (type == "config.config") return "the top level of the file";
  if (type == "config.endpointConfig") return "an endpoint entry";
  return type;
}

// What a YAML tag holds.
std::string_view tagThing(std::string_view tag) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTags = {{
      {"!!str", "the text"},
      {"!!int", "the number"},
      {"!!float", "the number"},
      {"!!bool", "the value"},
      {"!!null", "an empty value"},
      {"!!seq", "a list"},
      {"!!map", "a mapping"},
      {"!!timestamp", "the time"},
  }};
  for (const auto& [name, words] : kTags) {
    if (name == tag) return words;
  }
  return tag;
}

// One problem in words: "cannot unmarshal <tag>[ `value`] into <type>" and
// "field <key> not found|already set in type <type>"; anything else as it is.
std::string problemInWords(std::string_view p) {
  std::string out;
  if (p.starts_with("line ")) {
    auto colon = p.find(": ");
    if (colon != std::string_view::npos) {
      out.append(p.substr(0, colon + 2));
      p.remove_prefix(colon + 2);
    }
  }
  if (consumePrefix(p, "cannot unmarshal ")) {
    auto into = p.rfind(" into ");
    if (into != std::string_view::npos) {
      std::string_view what = p.substr(0, into);
      std::string_view type = p.substr(into + 6);
      std::string_view tag = what.substr(0, what.find(' '));
      std::string_view value = tag.size() < what.size() ? what.substr(tag.size() + 1) : std::string_view();
      out.append(tagThing(tag));
      if (!value.empty()) out.append(" ").append(value);
      out.append(" where ").append(expectedThing(type)).append(" is expected");
      return out;
    }
  }
  if (consumePrefix(p, "field ")) {
    auto in = p.rfind(" in type ");
    if (in != std::string_view::npos) {
      std::string_view type = p.substr(in + 9);
      std::string_view rest = p.substr(0, in);
      if (rest.ends_with(" not found")) {
        out.append(rest.substr(0, rest.size() - 10)).append(" is not a setting of ").append(settingsOf(type));
        return out;
      }
      if (rest.ends_with(" already set")) {
        out.append(rest.substr(0, rest.size() - 12)).append(" is set twice in ").append(settingsOf(type));
        return out;
      }
    }
    out.append("field ");
  }
  out.append(p);
  return out;
}

}  // namespace

std::string readableConfigError(std::string_view path, std::string_view message) {
  std::string out = path.empty() ? std::string("Error in the built-in configuration:\n")
                                 : "Error in the configuration file " + std::string(path) + ":\n";
  std::string_view m = message;
  std::vector<std::string_view> problems;
  if (consumePrefix(m, "error unmarshaling YAML: ")) {
    if (consumePrefix(m, "yaml: unmarshal errors:")) {
      while (consumePrefix(m, "\n  ")) {
        auto end = m.find("\n  ");
        problems.push_back(m.substr(0, end));
        m = end == std::string_view::npos ? std::string_view() : m.substr(end);
      }
    } else {
      consumePrefix(m, "yaml: ");
      problems.push_back(m);
      m = {};
    }
  }
  // "reading configuration file "<path>" failed: open <path>: <reason>"
  if (consumePrefix(m, "reading configuration file ")) {
    auto open = m.find(": open ");
    auto reason = m.rfind(": ");
    if (open != std::string_view::npos && reason != std::string_view::npos && reason > open) {
      out.append("  the file cannot be read: ").append(m.substr(reason + 2)).append("\n");
      return out;
    }
    out.append("  reading configuration file ");
  }
  if (!m.empty()) problems.push_back(m);
  for (std::string_view p : problems) {
    std::string line = problemInWords(p);
    // A problem whose text holds line breaks keeps them, indented alike.
    out.append("  ");
    for (char c : line) {
      out.push_back(c);
      if (c == '\n') out.append("  ");
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace lpa
