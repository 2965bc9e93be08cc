/*
 * Renders arbitrary bytes as double-quoted text in one pass from left to right. Each step consumes
 * one ASCII byte, one valid UTF-8 sequence or one invalid byte, so no input stops it.
 */
#include "common/quote.h"

#include <cstdint>

#include "common/utf8.h"

namespace lpa {
namespace {

// Writes exactly `digits` hex digits, highest first, zero-padded: 0x85 with four digits gives
// 0085. Higher bits would be cut off, but callers pass a byte with two digits or a code point up
// to 0xFEFF with four.
void appendHex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out.append(prefix);
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(v >> (4 * d)) & 0xF]);
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x", c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const std::size_t len = utf8Sequence(s, i, cp);
    if (len == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    // C1 controls, line and paragraph separators and the byte order mark are
    // not shown as they are.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      appendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace lpa
