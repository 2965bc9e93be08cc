/*
 * Turns log events into single lines, as logfmt pairs or JSON objects, and writes them to a file
 * descriptor. Logger::log drops events under the threshold, builds the whole line in memory
 * through formatLineAs, and only then takes one process-wide lock to write it. The two formats
 * differ just in a small table of member writer, separator and brackets. The process has one
 * shared logger, built on first use, so setupLogging must run before the first logger() call for
 * its settings to count.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/json.h"
#include "common/utf8.h"

namespace lpa {

namespace {

// Serialises every write of a log line in the process.
std::mutex& writeLock() {
  // One lock for every Logger object, whatever its descriptor. As a local static it is built on
  // first use, so code that logs during static initialisation finds it ready.
  static std::mutex m;
  return m;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  return "unknown";
}

// Matches the bytes EF BF BD, the UTF-8 form of U+FFFD. `len` must be the sequence length found at
// `i`: testing it first keeps s[i + 1] and s[i + 2] inside the text.
bool isReplacementChar(std::string_view s, size_t i, size_t len) {
  return len == 3 && static_cast<unsigned char>(s[i]) == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
         static_cast<unsigned char>(s[i + 2]) == 0xBD;
}

// Spaces, control characters, = and " would break the splitting of key=value pairs. A backslash
// alone does not ask for quotes, so a\b goes out as it is, and an empty value leaves just "key=".
bool needsQuoting(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c <= 0x20 || c == '=' || c == '"') return true;
    size_t len = utf8Length(v, i);
    if (len == 0 || isReplacementChar(v, i, len)) return true;
    i += len;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '\\':
        out.append("\\\\");
        ++i;
        continue;
      case '"':
        out.append("\\\"");
        ++i;
        continue;
      case '\n':
        out.append("\\n");
        ++i;
        continue;
      case '\r':
        out.append("\\r");
        ++i;
        continue;
      case '\t':
        out.append("\\t");
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    size_t len = utf8Length(v, i);
    // Skips one byte only, so that a valid character right after a bad byte is still kept.
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (isReplacementChar(v, i, len)) {
      out.append("\\ufffd");
      i += len;
    } else {
      out.append(v.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

// An absent value is a bare null, so the text "null" gets quotes to stay distinguishable from it.
void appendValue(std::string& out, std::optional<std::string_view> v) {
  if (!v) {
    out.append("null");
  } else if (*v == "null" || needsQuoting(*v)) {
    appendQuoted(out, *v);
  } else {
    out.append(*v);
  }
}

// The key is written unescaped, so it must hold no space, = or quote itself.
void appendField(std::string& out, std::string_view key, std::optional<std::string_view> v) {
  out.append(key);
  out.push_back('=');
  appendValue(out, v);
}

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Cut off (never round) to whole milliseconds.
  auto ms = floor<milliseconds>(now.time_since_epoch()).count();
  // Flooring, unlike integer division, keeps the remainder in 0 to 999 before the epoch: -1 ms
  // gives second -1 and milli 999.
  long long secs = floor<seconds>(milliseconds(ms)).count();
  long long milli = ms - secs * 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

std::string_view baseName(const char* path) {
  std::string_view p(path ? path : "");
  auto slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// One JSON member: "key":"value", or "key":null for an absent value.
void appendJsonMember(std::string& out, std::string_view key, std::optional<std::string_view> v) {
  appendJsonString(out, key);
  out.push_back(':');
  if (v)
    appendJsonString(out, *v);
  else
    out.append("null");
}

std::string callerText(std::source_location loc) {
  std::string caller(baseName(loc.file_name()));
  caller.push_back(':');
  caller.append(std::to_string(loc.line()));
  return caller;
}

// How the members of a line are written: logfmt's key=value pairs between
// spaces, or one JSON object; both have the same keys and values in the
// same order.
struct LineFormat {
  void (*member)(std::string&, std::string_view, std::optional<std::string_view>);
  char separator;
  std::string_view open, close;
  size_t reserve;  // beside the message
};
constexpr LineFormat kLogfmt{appendField, ' ', "", "\n", 96};
constexpr LineFormat kJson{appendJsonMember, ',', "{", "}\n", 112};

// Members come in a fixed order: ts, caller, level, msg, then the fields as given. In logfmt the
// start after ts reads: caller=main.cpp:42 level=info msg="two words".
std::string formatLineAs(const LineFormat& format, LogLevel level, std::string_view msg,
                         std::initializer_list<LogField> fields, std::source_location loc,
                         std::chrono::system_clock::time_point when) {
  std::string ts;
  appendTimestamp(ts, when);
  const std::string caller = callerText(loc);
  std::string line;
  // Only a starting size; long fields make the string grow.
  line.reserve(format.reserve + msg.size());
  line.append(format.open);
  format.member(line, "ts", ts);
  auto next = [&](std::string_view key, std::optional<std::string_view> value) {
    line.push_back(format.separator);
    format.member(line, key, value);
  };
  next("caller", caller);
  next("level", levelName(level));
  next("msg", msg);
  for (const LogField& f : fields) next(f.key, f.value);
  line.append(format.close);
  return line;
}

}  // namespace

// Matches the exact lower-case names that the lines print, so "INFO" gives nothing.
std::optional<LogLevel> parseLogLevel(std::string_view word) {
  for (LogLevel l : {LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error}) {
    if (word == levelName(l)) return l;
  }
  return std::nullopt;
}

std::optional<LogFormat> parseLogFormat(std::string_view word) {
  if (word == "logfmt") return LogFormat::logfmt;
  if (word == "json") return LogFormat::json;
  return std::nullopt;
}

std::string Logger::formatLine(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                               std::source_location loc) {
  return formatLine(level, msg, fields, loc, std::chrono::system_clock::now());
}

std::string Logger::formatLine(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                               std::source_location loc, std::chrono::system_clock::time_point when) {
  return formatLineAs(kLogfmt, level, msg, fields, loc, when);
}

std::string Logger::formatLine(LogFormat format, LogLevel level, std::string_view msg,
                               std::initializer_list<LogField> fields, std::source_location loc,
                               std::chrono::system_clock::time_point when) {
  return formatLineAs(format == LogFormat::json ? kJson : kLogfmt, level, msg, fields, loc, when);
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                 std::source_location loc) const {
  // Compares the numeric values of the enumerators, so their order decides what is dropped; a
  // level equal to the threshold is written.
  if (static_cast<int>(level) < static_cast<int>(settings_.threshold)) return;
  std::string line;
  try {
    line = formatLine(settings_.format, level, msg, fields, loc, std::chrono::system_clock::now());
  } catch (...) {
    return;  // out of memory: the line is lost, the caller goes on
  }
  std::lock_guard<std::mutex> lock(writeLock());
  ssize_t rc;
  // EINTR means that nothing was written yet, so repeating the whole line cannot duplicate part of
  // it.
  do {
    rc = ::write(fd_, line.data(), line.size());
  } while (rc < 0 && errno == EINTR);
  // Any other failure drops the line.
}

namespace {
// Created once, by the first call, with that call's settings.
const Logger& processLogger(LogSettings settings) {
  // Descriptor 2 is standard error. Threads racing on the first call still get one instance, as
  // the language guards the initialisation of a local static.
  static const Logger instance(2, settings);
  return instance;
}
}  // namespace

void setupLogging(LogSettings settings) { (void)processLogger(settings); }

// The default settings passed here count only if no earlier call has created the logger.
const Logger& logger() { return processLogger(LogSettings{}); }

}  // namespace lpa
