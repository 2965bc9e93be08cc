/*
 * Reads the file whole, then collects keys only while the latest section header equals the wanted
 * service. A section that occurs twice is merged, with later values replacing earlier ones.
 */
#include "lumrin/service_file.h"

#include <sstream>

#include "common/file.h"

namespace lpa::lumrin {

Result<KeyMap> readServiceFile(const std::string& path, const std::string& service) {
  Result<std::string> text = readWholeFile(path);
  if (!text) return Error("failed to read service file: " + path);
  KeyMap m;
  bool inSection = false, found = false;
  std::istringstream in(text.value());
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      inSection = t.substr(1, t.size() - 2) == service;
      if (inSection) found = true;
      continue;
    }
    // Skipped before the check for '=', so a malformed line in another section does no harm.
    if (!inSection) continue;
    // Splits at the first '=', so a value may itself contain one.
    auto eq = t.find('=');
    if (eq == std::string::npos) return Error("failed to read service file: " + path);
    std::string key = trimmed(t.substr(0, eq));
    std::string val = trimmed(t.substr(eq + 1));
    if (key == "dbname") key = "database";
    m[key] = val;
  }
  if (!found) return Error("unable to find service: " + service);
  return m;
}

}  // namespace lpa::lumrin
