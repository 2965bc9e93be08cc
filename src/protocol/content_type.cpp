#include "protocol/content_type.h"

#include <strings.h>

namespace lpa::protocol {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quoted-string's content with its backslash escapes undone.
std::string unquoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> protoParameter(std::string_view contentType) {
  // The media type itself comes first; parameters follow, each after a ';'.
  // A ';' inside a quoted value does not occur in message names.
  std::optional<std::string> found;
  size_t at = contentType.find(';');
  while (at != std::string_view::npos) {
    const size_t next = contentType.find(';', at + 1);
    const std::string_view param = contentType.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = trimmed(param.substr(0, eq));
      if (name.size() == 5 && ::strncasecmp(name.data(), "proto", 5) == 0) {
        found = unquoted(trimmed(param.substr(eq + 1)));
      }
    }
    at = next;
  }
  return found;
}

}  // namespace lpa::protocol
