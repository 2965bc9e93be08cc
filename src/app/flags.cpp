/*
 * Parses the command line against one table of options, which also yields the usage text.
 * parseCommandLine() walks the arguments from left to right, looks each name up in the table and
 * stores the value through the row's member pointer, so a repeated option keeps its last value.
 * The first mistake or help request ends parsing with an outcome that carries the text to print.
 * Adding an option means a field in Options and a row here, with the array size raised to match.
 */
#include "app/flags.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/quote.h"
#include "lumrin/duration.h"

namespace lpa {

namespace {

// Decides how a value is read: a toggle may stand alone, the other two need a value.
enum class Kind { text, toggle, duration };

// Each row sets the one member pointer that matches its kind. The parser follows that pointer
// without a null check, so a mismatch would be undefined behaviour.
struct OptionDef {
  std::string_view name;
  Kind kind;
  // The parser does not apply this text: the real default is the initialiser in Options, and the
  // two have to be changed together.
  std::string_view defaultText;  // shown in the usage text unless empty
  std::string_view help;
  std::string Options::*textField = nullptr;
  bool Options::*switchField = nullptr;
  std::chrono::steady_clock::duration Options::*durationField = nullptr;
};

const std::array<OptionDef, 7>& optionTable() {
  // Static, so the row pointers that findOption() and usageText() take stay valid.
  static const std::array<OptionDef, 7> table = {{
      {"web.listen-address", Kind::text, ":9268", "Address to listen on for Prometheus requests.",
       &Options::listenAddress, nullptr},
      {"config.file", Kind::text, "", "Path to the Lumrin endpoints configuration file.", &Options::configFile,
       nullptr},
      {"metrics.export.prefix", Kind::text, "lumrin_prometheus_adapter_", "Prefix for exported Lumrin metrics.",
       &Options::metricsExportPrefix, nullptr},
      {"config.make", Kind::toggle, "", "Print configuration file blueprint to stdout.", nullptr, &Options::makeConfig},
      {"version", Kind::toggle, "", "Print version information.", nullptr, &Options::printVersion},
      {"web.config.file", Kind::text, "",
       "Path to the web configuration file that can enable TLS or authentication.", &Options::webConfigFile,
       nullptr},
      {"shutdown.drain-time", Kind::duration, "30s",
       "How long requests in progress may take to finish after SIGTERM or SIGINT before they are cancelled.", nullptr,
       nullptr, &Options::drainTime},
  }};
  return table;
}

const OptionDef* findOption(std::string_view name) {
  for (const auto& d : optionTable()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Accepts these exact spellings; others, such as "yes" or "tRUE", give nullopt, which the caller
// reports as an error.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::string_view kYes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kNo[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : kYes) {
    if (v == y) return true;
  }
  for (auto n : kNo) {
    if (v == n) return false;
  }
  return std::nullopt;
}

ParseOutcome failure(std::string_view program, std::string message) {
  // Starts from a fresh outcome, so options parsed before the mistake are not passed on.
  ParseOutcome o;
  o.kind = ParseOutcome::Kind::error;
  o.text = std::move(message);
  o.text += "\n";
  o.text += usageText(program);
  o.exitStatus = 2;
  return o;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::vector<const OptionDef*> defs;
  for (const auto& d : optionTable()) defs.push_back(&d);
  // Sorts pointers, which leaves the shared table in its own order.
  std::sort(defs.begin(), defs.end(), [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const OptionDef* d : defs) {
    out.append("  -").append(d->name);
    if (d->kind == Kind::text) out.append(" string");
    if (d->kind == Kind::duration) out.append(" duration");
    out.append("\n    \t").append(d->help);
    // A duration's default is shown bare, as (default 30s), a text's in quotes, as (default
    // ":9268").
    if (!d->defaultText.empty() && d->kind == Kind::duration) {
      out.append(" (default ").append(d->defaultText).append(")");
    } else if (!d->defaultText.empty()) {
      out.append(" (default \"").append(d->defaultText).append("\")");
    }
    out.append("\n");
  }
  return out;
}

ParseOutcome parseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  ParseOutcome result;
  Options& opts = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument or "-" ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends parsing and is dropped
    }
    std::string_view rest = arg.substr(dashes);
    // Refuses what has no usable name after one or two dashes, such as "---x" or "-=x".
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return failure(program, "bad flag syntax: " + std::string(arg));
    }
    std::string_view name = rest;
    std::optional<std::string_view> value;
    // The first '=' splits, so "-config.file=a=b" has the value "a=b". "-config.file=" has an
    // empty value, which still counts as given and does not take the next argument.
    if (auto eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // Reached when the table has no such name, so a row called "help" or "h" would take
      // precedence.
      if (name == "help" || name == "h") {
        ParseOutcome help;
        help.kind = ParseOutcome::Kind::help;
        help.text = usageText(program);
        help.exitStatus = 0;
        return help;
      }
      return failure(program, "flag provided but not defined: -" + std::string(name));
    }
    if (def->kind == Kind::toggle) {
      // A toggle takes a value after '=' alone: in "-version false" it is set to true, and "false"
      // then ends parsing as a positional argument.
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return failure(program,
                         "invalid boolean value " + quoteText(*value) + " for -" + std::string(name) + ": parse error");
        }
        v = *b;
      }
      opts.*(def->switchField) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure(program, "flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-config.file -version" sets the path
      // to "-version". The increment keeps the loop from reading it again as an option.
      value = std::string_view(args[++i]);
    }
    if (def->kind == Kind::duration) {
      auto d = lumrin::parseDuration(*value);
      // Zero is accepted, a negative duration is refused like an unreadable one.
      if (!d || *d < std::chrono::steady_clock::duration::zero()) {
        return failure(program,
                       "invalid value " + quoteText(*value) + " for flag -" + std::string(name) + ": parse error");
      }
      opts.*(def->durationField) = *d;
      continue;
    }
    opts.*(def->textField) = std::string(*value);
  }
  result.kind = ParseOutcome::Kind::run;
  return result;
}

}  // namespace lpa
