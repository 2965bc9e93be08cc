/*
 * Chooses how a text value is written in YAML so that it reads back as the same text.
 * yamlTextScalar builds the double-quoted form first, which also checks the UTF-8, and then
 * returns the bare text instead if yamlPlainSafe agrees. That check runs from cheap tests on
 * characters to a real parse with parseYaml, so writer and reader cannot disagree about what is
 * plain.
 */
#include "config/yaml_encode.h"

#include <cstdint>

#include "common/utf8.h"
#include "config/yaml_scalar.h"
#include "config/yaml_tree.h"

namespace lpa {
namespace {

// Characters that YAML lets stand unescaped inside a scalar.
bool printable(uint32_t cp) {
  if (cp == 0x09 || cp == 0x0A || cp == 0x0D) return false;  // escaped all the same
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

void appendHex(std::string& out, char kind, uint32_t v, int digits) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(kind);
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(v >> (4 * d)) & 0xF]);
}

}  // namespace

bool yamlPlainSafe(std::string_view s) {
  // An empty plain value would read back as null, and a reader trims spaces at the edges.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const std::size_t len = utf8Sequence(s, i, cp);
    if (len == 0 || !printable(cp)) return false;
    i += len;
  }
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // Stricter than YAML needs: "-a" could stand plain but is quoted because of its first character.
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // Words such as "yes", "012" or "1.5" would come back as a boolean or a number, so they need
  // quotes.
  if (resolvePlainScalar(s).type != YamlType::text) return false;
  // The final word belongs to the reader itself.
  Result<YamlDocument> doc = parseYaml("k: " + std::string(s) + "\n");
  if (!doc.isOk()) return false;
  // The children of a mapping alternate key and value, so two children are one pair and index 1 is
  // its value.
  const YamlNode& root = doc->node(0);
  if (root.kind != YamlKind::mapping || root.children.size() != 2) return false;
  const YamlNode& v = doc->node(root.children[1]);
  return v.kind == YamlKind::scalar && v.plain && v.tag.empty() && v.value == s;
}

Result<std::string> yamlTextScalar(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const std::size_t len = utf8Sequence(s, i, cp);
    if (len == 0) return Error("yaml: text is not valid UTF-8");
    i += len;
    if (printable(cp)) {
      if (cp == '"' || cp == '\\') out.push_back('\\');
      out.append(s.substr(i - len, len));
      continue;
    }
    switch (cp) {
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        // The controls without a short escape take two digits, U+0001 as \x01; what is left, such
        // as U+FEFF, takes four.
        if (cp <= 0xFF) {
          appendHex(out, 'x', cp, 2);
        } else {
          appendHex(out, 'u', cp, 4);
        }
    }
  }
  out.push_back('"');
  // Tested last, so invalid UTF-8 has already returned its error.
  if (yamlPlainSafe(s)) return std::string(s);
  return out;
}

}  // namespace lpa
