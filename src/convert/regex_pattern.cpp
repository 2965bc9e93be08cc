#include "convert/regex_pattern.h"

#include <re2/re2.h>

#include <string>

#include "common/utf8.h"

namespace lpa {
namespace {

// The reason text of an RE2 error code; empty for codes without one.
std::string_view reasonText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return {};
  }
}

// The pattern from its first byte that starts no valid UTF-8 sequence; the
// whole pattern when every sequence is valid.
std::string_view fromFirstInvalidByte(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    const size_t n = utf8Length(p, i);
    if (n == 0) return p.substr(i);
    i += n;
  }
  return p;
}

// The most of a pattern that an error text quotes.
constexpr size_t kShownPartBytes = 1024;

Error compileError(const RE2& re, std::string_view pattern) {
  const RE2::ErrorCode code = re.error_code();
  std::string_view reason = reasonText(code);
  std::string_view part = re.error_arg();
  switch (code) {
    case RE2::ErrorMissingParen:
    case RE2::ErrorUnexpectedParen:
    case RE2::ErrorPatternTooLarge:
      part = pattern;
      break;
    case RE2::ErrorBadUTF8:
      // RE2 names no part for this one.
      part = fromFirstInvalidByte(pattern);
      break;
    default:
      if (reason.empty()) {
        // An internal failure of the engine: its own text, the whole pattern.
        reason = re.error();
        part = pattern;
      }
      break;
  }
  // The answer and the log line show the start of a long part only.
  const bool cut = part.size() > kShownPartBytes;
  if (cut) {
    size_t n = kShownPartBytes;
    while (n > 0 && (static_cast<unsigned char>(part[n]) & 0xc0) == 0x80) --n;  // not inside a character
    part = part.substr(0, n);
  }
  std::string text;
  text.reserve(28 + reason.size() + part.size());
  text.append("error parsing regexp: ").append(reason).append(": `").append(part).append(cut ? "...`" : "`");
  return Error(std::move(text));
}

}  // namespace

Result<bool> patternMatchesEmpty(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // failures are reported to the caller, not on standard error
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return compileError(re, pattern);
  return RE2::PartialMatch(re2::StringPiece(), re);
}

}  // namespace lpa
