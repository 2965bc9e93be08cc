// The process-wide structured logger: one line per call on standard error,
// fields ts, caller, level, msg, then the call's own pairs; a logfmt line or
// one JSON object with the same keys and values. Calls below the threshold
// level write nothing.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"

namespace lpa {

enum class LogLevel { debug, info, warn, error };
enum class LogFormat { logfmt, json };

// How the logger writes: the lowest level written and the line format.
struct LogSettings {
  LogLevel threshold = LogLevel::debug;
  LogFormat format = LogFormat::logfmt;
};

// The level or format a command-line word names ("debug", "info", "warn",
// "error"; "logfmt", "json"), or nothing for any other word.
std::optional<LogLevel> parseLogLevel(std::string_view word);
std::optional<LogFormat> parseLogFormat(std::string_view word);

// One key/value pair of a log call. A value is a text, an error (written as
// its message) or absent (written as the bare word null).
struct LogField {
  std::string_view key;
  std::optional<std::string_view> value;

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  LogField(std::string_view k, const Error& e) : key(k), value(std::string_view(e.message)) {}
  LogField(std::string_view k, std::nullopt_t) : key(k), value(std::nullopt) {}
};

class Logger {
 public:
  // Writes to `fd` (standard error for the process logger).
  explicit Logger(int fd = 2, LogLevel threshold = LogLevel::debug)
      : fd_(fd), settings_{threshold, LogFormat::logfmt} {}
  Logger(int fd, LogSettings settings) : fd_(fd), settings_(settings) {}

  void debug(std::string_view msg, std::initializer_list<LogField> fields = {},
             std::source_location loc = std::source_location::current()) const {
    log(LogLevel::debug, msg, fields, loc);
  }
  void info(std::string_view msg, std::initializer_list<LogField> fields = {},
            std::source_location loc = std::source_location::current()) const {
    log(LogLevel::info, msg, fields, loc);
  }
  void warn(std::string_view msg, std::initializer_list<LogField> fields = {},
            std::source_location loc = std::source_location::current()) const {
    log(LogLevel::warn, msg, fields, loc);
  }
  void error(std::string_view msg, std::initializer_list<LogField> fields = {},
             std::source_location loc = std::source_location::current()) const {
    log(LogLevel::error, msg, fields, loc);
  }

  // Builds the whole line in memory and writes it with one write(2) under
  // one process-wide lock; a failed write is dropped.
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
           std::source_location loc) const;

  // The logfmt line that log() would write at this moment (for tests).
  static std::string formatLine(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                                std::source_location loc);
  // The same line for a given moment.
  static std::string formatLine(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                                std::source_location loc, std::chrono::system_clock::time_point when);
  // The line in either format for a given moment.
  static std::string formatLine(LogFormat format, LogLevel level, std::string_view msg,
                                std::initializer_list<LogField> fields, std::source_location loc,
                                std::chrono::system_clock::time_point when);

 private:
  int fd_;
  LogSettings settings_;
};

// The process-wide logger. The first call of setupLogging() creates it with
// its settings, which then hold for the life of the process (later calls
// change nothing); logger() before any setupLogging() creates it with the
// defaults (threshold debug, logfmt).
void setupLogging(LogSettings settings = {});
const Logger& logger();

}  // namespace lpa
