// The process-wide structured logger: one logfmt line per call on standard
// error, fields ts, caller, level, msg, then the call's own pairs.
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
  explicit Logger(int fd = 2, LogLevel threshold = LogLevel::debug) : fd_(fd), threshold_(threshold) {}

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

  // The line that log() would write at this moment (for tests).
  static std::string formatLine(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                                std::source_location loc);
  // The same line for a given moment.
  static std::string formatLine(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                                std::source_location loc, std::chrono::system_clock::time_point when);

 private:
  int fd_;
  LogLevel threshold_;
};

// The process-wide logger; setupLogging() creates it (threshold debug).
void setupLogging();
const Logger& logger();

}  // namespace lpa
