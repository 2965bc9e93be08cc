/*
 * Finds a password in text of colon-separated lines holding host, port, database, user and
 * password, where the first line whose four leading fields match decides.
 */
#include "lumrin/pass_file.h"

#include <vector>

#include "common/file.h"

namespace lpa::lumrin {

std::optional<std::string> lookupPassFile(std::string_view fileText, std::string_view host, std::string_view port,
                                          std::string_view database, std::string_view user) {
  size_t pos = 0;
  while (pos <= fileText.size()) {
    size_t nl = fileText.find('\n', pos);
    std::string_view line = fileText.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving past the end after the last line is what stops the loop, whose condition still admits
    // pos == size.
    pos = nl == std::string_view::npos ? fileText.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // A backslash escapes only a colon or another backslash and is otherwise kept, so
      // a\:b:5432:*:u:pw gives the five fields a:b, 5432, *, u and pw.
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
        fields.back() += line[++i];
      } else if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    if (fields.size() != 5) continue;
    auto match = [](const std::string& f, std::string_view want) { return f == "*" || f == want; };
    if (match(fields[0], host) && match(fields[1], port) && match(fields[2], database) && match(fields[3], user)) {
      return fields[4];
    }
  }
  return std::nullopt;
}

std::optional<std::string> passwordFromFile(const std::string& path, std::string_view host, std::string_view port,
                                            std::string_view database, std::string_view user) {
  Result<std::string> text = readWholeFile(path);
  // An unreadable file gives the same result as one without a matching line.
  if (!text) return std::nullopt;
  return lookupPassFile(text.value(), host, port, database, user);
}

}  // namespace lpa::lumrin
