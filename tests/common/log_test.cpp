/*
 * Pins down the text of log lines and how they reach a file descriptor. The format tests compare
 * strings from Logger::formatLine() without any I/O; where the time or the caller would vary, they
 * either cut both off with tail() or pass in a fixed time point. The write tests give a Logger the
 * write end of a pipe and examine what comes out of the read end. drain() stops at an empty pipe
 * only if that pipe was opened with O_NONBLOCK, so tests that use it open theirs that way, while
 * the concurrency test uses a blocking pipe and its own reader thread.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lpa {
namespace {

using namespace std::chrono;

// The line with ts and caller cut off: "level=... msg=... <pairs>\n".
std::string tail(const std::string& line) {
  // The match starts at the space, so p + 1 drops it: "ts=T caller=f:1 level=info msg=m\n" becomes
  // "level=info msg=m\n". A line without a level comes back whole, which shows it in the failed
  // comparison.
  auto p = line.find(" level=");
  return p == std::string::npos ? line : line.substr(p + 1);
}

std::string formatted(std::string_view msg, std::initializer_list<LogField> fields) {
  // current() names this line and not the test's, which does no harm because tail() removes the
  // caller.
  return tail(Logger::formatLine(LogLevel::info, msg, fields, std::source_location::current()));
}

// One value and the exact text expected after "k=", including any quotes; name only labels a
// failure.
struct QuoteCase {
  const char* name;
  std::string value;
  std::string written;
};

TEST(LogFormat, ValueQuotingAndEscaping) {
  const std::vector<QuoteCase> cases = {
      {"plain", "0.5.1", "0.5.1"},
      {"address", ":9268", ":9268"},
      {"space", "Final outcome", "\"Final outcome\""},
      {"empty", "", ""},
      {"null text", "null", "\"null\""},
      {"Null is not null", "Null", "Null"},
      {"equals", "a=b", "\"a=b\""},
      {"quote and line feed", "bad \"x\"\nnext", "\"bad \\\"x\\\"\\nnext\""},
      {"backslash alone stays bare", "a\\b", "a\\b"},
      {"backslash inside quotes", "a \\b", "\"a \\\\b\""},
      {"cr and tab", "a\rb\tc", "\"a\\rb\\tc\""},
      {"other control",
       std::string("a\x01"
                   "b",
                   3),
       "\"a\\u0001b\""},
      {"nul byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"escape char", "a\x1f", "\"a\\u001f\""},
      {"DEL is copied bare", "a\x7f", "a\x7f"},
      {"DEL copied inside quotes", "a \x7f", "\"a \x7f\""},
      {"valid utf-8 bare", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"four-byte utf-8 bare", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"invalid byte",
       "a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"truncated sequence", "a\xc3", "\"a\\ufffd\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"replacement char", "x\xef\xbf\xbdy", "\"x\\ufffdy\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted("m", {{"k", c.value}}), "level=info msg=m k=" + c.written + "\n") << c.name;
  }
}

TEST(LogFormat, FieldOrderAbsentValueAndErrors) {
  Error e("error opening connection: \"db\" down");
  // An absent value is written as a bare null, while the text "null" gets quotes, so a reader can
  // tell them apart. An Error is quoted and escaped by the same rules as a string.
  EXPECT_EQ(formatted("Listening ...", {{"address", ":9268"}, {"err", e}, {"gone", std::nullopt}}),
            "level=info msg=\"Listening ...\" address=:9268 err=\"error opening connection: \\\"db\\\" down\" "
            "gone=null\n");
  EXPECT_EQ(formatted("Final", {}), "level=info msg=Final\n");
  // Only the first element names std::pair; it fixes the type of the list, and the bare braces
  // after it convert to that type.
  for (auto [level, name] : {std::pair{LogLevel::debug, "debug"},
                             {LogLevel::info, "info"},
                             {LogLevel::warn, "warn"},
                             {LogLevel::error, "error"}}) {
    std::string line = Logger::formatLine(level, "m", {}, std::source_location::current());
    // The leading space and the msg part up to the line feed enclose the level, so a longer or
    // differently spelled word would not match.
    EXPECT_NE(line.find(std::string(" level=") + name + " msg=m\n"), std::string::npos) << line;
  }
}

TEST(LogFormat, TimestampIsUtcWithTruncatedMilliseconds) {
  // 2023-05-04T10:20:30Z
  system_clock::time_point base{seconds(1683195630)};
  // Offsets are chosen so that rounding would show: 45.9 ms must give .045 and not .046, and
  // 999.999 ms must stay .999 without carrying into second 31.
  struct {
    system_clock::duration offset;
    const char* ts;
  } cases[] = {
      {microseconds(45900), "ts=2023-05-04T10:20:30.045Z "},
      {microseconds(900), "ts=2023-05-04T10:20:30.000Z "},
      {microseconds(999999), "ts=2023-05-04T10:20:30.999Z "},
      {seconds(0), "ts=2023-05-04T10:20:30.000Z "},
  };
  for (const auto& c : cases) {
    std::string line = Logger::formatLine(LogLevel::info, "m", {}, std::source_location::current(), base + c.offset);
    // Only as many characters as the expected text has are compared. Its final space proves that
    // nothing follows the Z.
    EXPECT_EQ(line.substr(0, std::string(c.ts).size()), c.ts);
  }
}

// Reads what has been written to the pipe so far.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the write end is closed; a negative result is normally EAGAIN from an empty
    // non-blocking pipe. On a blocking pipe whose write end is still open, this loop would hang
    // instead.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// parsed must have one entry for each field, in the same order, because the test indexes both with
// the same i.
struct JsonCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;  // absent: null
  std::vector<std::string> parsed;  // each field's value as a JSON reader sees it; "(null)" for null
};

// A JSON line carries the keys of the logfmt line in the same order, with
// the same values: every value a string (or null for an absent one), read
// back exactly, whatever bytes it holds.
TEST(LogFormatJson, SameKeysAndValuesAsLogfmt) {
  const std::vector<JsonCase> cases = {
      {"no fields", {}, {}},
      {"plain", {{"version", "0.5.1"}, {"address", ":9268"}}, {"0.5.1", ":9268"}},
      {"absent and the text null", {{"err", std::nullopt}, {"v", "null"}}, {"(null)", "null"}},
      {"quotes, escapes, controls",
       {{"stmt", "SELECT \"a\" FROM t\nWHERE x='\\'\t\x01"}},
       {"SELECT \"a\" FROM t\nWHERE x='\\'\t\x01"}},
      {"html bytes", {{"q", "<a href=\"x\">&</a>"}}, {"<a href=\"x\">&</a>"}},
      {"UTF-8 kept, invalid bytes replaced", {{"v", "caf\xc3\xa9 \xff!"}}, {"caf\xc3\xa9 \xef\xbf\xbd!"}},
      {"empty value and a repeated key", {{"k", ""}, {"k", "2"}}, {"", "2"}},
  };
  // A fixed time makes ts predictable: 1700000000 s is 2023-11-14T22:13:20Z, and the remaining 123
  // ms become .123.
  const auto when = system_clock::time_point(milliseconds(1700000000123));
  for (const auto& c : cases) {
    std::vector<LogField> fields;
    for (const auto& [k, v] : c.fields) {
      if (v)
        fields.emplace_back(k, *v);
      else
        fields.emplace_back(k, std::nullopt);
    }
    // The initializer list of a call, built from the table.
    auto line = [&](LogFormat f) {
      // An initializer list has its length fixed at compile time, so each field count needs its
      // own call. A table row with three fields would land in default and lose the third, and the
      // member count check below would then fail.
      switch (fields.size()) {
        case 0:
          return Logger::formatLine(f, LogLevel::warn, "Some \"event\"", {}, std::source_location::current(), when);
        case 1:
          return Logger::formatLine(f, LogLevel::warn, "Some \"event\"", {fields[0]}, std::source_location::current(),
                                    when);
        default:
          return Logger::formatLine(f, LogLevel::warn, "Some \"event\"", {fields[0], fields[1]},
                                    std::source_location::current(), when);
      }
    };
    // Both calls take the same switch branch and thus the same source line, which is why the two
    // callers can be compared.
    const std::string json = line(LogFormat::json);
    const std::string logfmt = line(LogFormat::logfmt);
    ASSERT_TRUE(json.ends_with("}\n")) << c.name << json;
    // The "stmt" value holds a line feed; finding just the final one shows that it was escaped.
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << c.name << ": one line";
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size() - 1);
    ASSERT_FALSE(doc.HasParseError()) << c.name << ": " << json;
    ASSERT_TRUE(doc.IsObject()) << c.name;
    // The four are ts, caller, level and msg. RapidJSON keeps members in the order read and keeps
    // duplicates, so the row with "k" twice counts 4 + 2 = 6 and can be walked in step with the
    // table.
    ASSERT_EQ(doc.MemberCount(), 4 + c.fields.size()) << c.name << json;
    auto m = doc.MemberBegin();
    EXPECT_STREQ(m->name.GetString(), "ts");
    EXPECT_EQ(std::string(m->value.GetString()), "2023-11-14T22:13:20.123Z") << c.name;
    ++m;
    EXPECT_STREQ(m->name.GetString(), "caller");
    // The caller is the logfmt line's caller.
    EXPECT_NE(logfmt.find(" caller=" + std::string(m->value.GetString()) + " level=warn "), std::string::npos)
        << c.name << logfmt;
    ++m;
    EXPECT_STREQ(m->name.GetString(), "level");
    EXPECT_STREQ(m->value.GetString(), "warn");
    ++m;
    EXPECT_STREQ(m->name.GetString(), "msg");
    EXPECT_STREQ(m->value.GetString(), "Some \"event\"");
    ++m;
    for (size_t i = 0; i < c.fields.size(); ++i, ++m) {
      EXPECT_EQ(std::string(m->name.GetString()), c.fields[i].first) << c.name;
      // The explicit length keeps bytes after an embedded NUL. Another JSON type yields a marker
      // text, since GetString() may not be called on it.
      const std::string got = m->value.IsNull()     ? "(null)"
                              : m->value.IsString() ? std::string(m->value.GetString(), m->value.GetStringLength())
                                                    : "(not a string)";
      EXPECT_EQ(got, c.parsed[i]) << c.name << ": " << c.fields[i].first;
    }
    EXPECT_TRUE(logfmt.starts_with("ts=2023-11-14T22:13:20.123Z caller=")) << logfmt;
  }
}

TEST(LogSettingsWords, OnlyTheExactWordsAreAccepted) {
  EXPECT_EQ(parseLogLevel("debug"), LogLevel::debug);
  EXPECT_EQ(parseLogLevel("info"), LogLevel::info);
  EXPECT_EQ(parseLogLevel("warn"), LogLevel::warn);
  EXPECT_EQ(parseLogLevel("error"), LogLevel::error);
  EXPECT_EQ(parseLogFormat("logfmt"), LogFormat::logfmt);
  EXPECT_EQ(parseLogFormat("json"), LogFormat::json);
  // Matching is case-sensitive and nothing is trimmed, so even a trailing line feed is refused.
  for (std::string_view bad : {"", "Debug", "INFO", "warning", "err", "none", "all", " info", "info\n"}) {
    EXPECT_FALSE(parseLogLevel(bad)) << bad;
  }
  for (std::string_view bad : {"", "JSON", "text", "logfmt ", "console"}) EXPECT_FALSE(parseLogFormat(bad)) << bad;
}

TEST(LogWrite, CallerNamesTheCallingLineAndThresholdFilters) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  Logger log(p[1], LogLevel::info);
  log.debug("hidden");
  // The call to log.info() must stay on the very next line; anything put between them, even a
  // comment, makes the expected caller wrong.
  int line = __LINE__ + 1;
  log.info("shown", {{"k", "v"}});
  std::string out = drain(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" caller=log_test.cpp:" + std::to_string(line) + " level=info msg=shown k=v\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.rfind("ts=", 0), 0u);
}

// Each threshold lets through its own level and those above it, in either
// format.
TEST(LogWrite, ThresholdOfEveryLevelInBothFormats) {
  // Each string lists the initials of the messages expected to pass that threshold.
  const std::vector<std::pair<LogLevel, std::string>> cases = {
      {LogLevel::debug, "DIWE"}, {LogLevel::info, "IWE"}, {LogLevel::warn, "WE"}, {LogLevel::error, "E"}};
  for (LogFormat format : {LogFormat::logfmt, LogFormat::json}) {
    for (const auto& [threshold, shown] : cases) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
      const Logger log(p[1], LogSettings{threshold, format});
      log.debug("D");
      log.info("I");
      log.warn("W");
      log.error("E");
      const std::string out = drain(p[0]);
      ::close(p[0]);
      ::close(p[1]);
      std::string got;
      for (char c : std::string("DIWE")) {
        // The pattern includes what ends the message, so a letter elsewhere in the output cannot
        // match. got is filled in DIWE order, so it shows which lines arrived, not their sequence.
        const std::string msg =
            format == LogFormat::json ? "\"msg\":\"" + std::string(1, c) + "\"}" : " msg=" + std::string(1, c) + "\n";
        if (out.find(msg) != std::string::npos) got.push_back(c);
      }
      EXPECT_EQ(got, shown) << out;
      EXPECT_EQ(out.front(), format == LogFormat::json ? '{' : 't') << out;
    }
  }
}

TEST(LogWrite, ConcurrentLinesStayWhole) {
  int p[2];
  // Blocking on purpose: a writer that meets a full pipe waits, where O_NONBLOCK would make the
  // write fail and lose the line.
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  Logger log(p[1]);
  const std::string big(3000, 'x');  // long lines make interleaving visible
  constexpr int kThreads = 8, kLines = 50;
  std::string out;
  // Must run beside the writers: 8 * 50 lines of over 3000 bytes exceed 1.2 MB, more than the 1
  // MiB asked for. Only this thread touches out until it is joined.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.info("Line", {{"thread", std::to_string(t)}, {"pad", big}});
    });
  }
  // The order matters: closing the write end before the writers finish would lose lines, and
  // joining the reader before that close would wait forever for end of file.
  for (auto& w : writers) w.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  int lines = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("ts=", 0), 0u);
    EXPECT_TRUE(line.ends_with(" pad=" + big)) << "line split or mixed";
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LogWrite, FailedWriteIsDroppedAndCallerGoesOn) {
  // By default SIGPIPE would end the test process; ignored, the write returns EPIPE. The setting
  // stays in force for the rest of the process.
  std::signal(SIGPIPE, SIG_IGN);
  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);  // nobody reads: the write fails with EPIPE
  Logger(gone[1]).error("Lost", {{"err", "x"}});
  ::close(gone[1]);
  Logger(gone[1]).info("Lost too");  // a descriptor that is no longer open

  // A full pipe: the write fails with EAGAIN, and the line is dropped whole,
  // not left to be sent in part later.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  const std::string chunk(4096, 'f');
  // Linux writes up to 4096 bytes to a pipe whole or not at all, so this loop can stop with some
  // room left. The single bytes of the next loop use that up, leaving no space for even a short
  // line.
  while (::write(p[1], chunk.data(), chunk.size()) > 0) {
  }
  while (::write(p[1], "f", 1) > 0) {
  }
  const Logger full(p[1]);
  full.error("Dropped", {{"err", "x"}});
  // Besides the check, draining makes the room that the next line needs.
  EXPECT_EQ(drain(p[0]).find("Dropped"), std::string::npos);

  // Afterwards lines are written whole again: a failure leaves nothing held.
  full.info("Written");
  const std::string after = drain(p[0]);
  EXPECT_NE(after.find(" level=info msg=Written\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("Dropped"), std::string::npos);
  EXPECT_EQ(after.back(), '\n');
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace lpa
