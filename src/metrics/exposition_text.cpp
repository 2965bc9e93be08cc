// The text exposition format 0.0.4.
#include <charconv>
#include <cstdint>
#include <string>

#include "metrics/exposition.h"

namespace lpa::metrics {

namespace {

// `quotes` says whether a double quote is escaped too: writeText passes false for help text, and
// sample passes true for label values, which stand between quotes. With true, a"b is written as
// the run a, then \" and finally the tail b.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  // Runs without a character to escape are appended whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quotes)) continue;
    out.append(s.data() + run, i - run);
    out.append(c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"");
    run = i + 1;
  }
  // The tail after the last escape, or the whole text when nothing needed one.
  out.append(s.data() + run, s.size() - run);
}

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::summary:
      return "summary";
    case MetricType::histogram:
      return "histogram";
    case MetricType::untyped:
      break;
  }
  return "untyped";
}

// How a sample's value is written.
struct Value {
  enum class Kind { real, count } kind;
  double real = 0;
  uint64_t count = 0;
};

Value real(double v) { return {Value::Kind::real, v, 0}; }
Value count(uint64_t n) { return {Value::Kind::count, 0, n}; }

void appendValue(std::string& out, Value v) {
  if (v.kind == Value::Kind::real) return appendFloat(out, v.real);
  // A uint64_t has at most 20 decimal digits, so to_chars cannot run out of room and r.ec needs no
  // check. Counts stay integers here because a double would lose digits above 2^53.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v.count);
  out.append(buf, r.ptr);
}

// name{labels,le="bound"} value; a bucket's bound is "+Inf" when `bound`
// is null.
void sample(std::string& out, const std::string& name, std::string_view suffix, const Metric& m, Value value,
            bool bucket = false, const double* bound = nullptr) {
  out.append(name).append(suffix);
  if (!m.labels.empty() || bucket) {
    out.push_back('{');
    bool first = true;
    for (const auto& l : m.labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(l.name).append("=\"");
      appendEscaped(out, l.value, true);
      out.push_back('"');
    }
    if (bucket) {
      // Without labels, le is the first pair and must not follow a comma.
      if (!first) out.push_back(',');
      out.append("le=\"");
      if (bound != nullptr) {
        appendFloat(out, *bound);
      } else {
        out.append("+Inf");
      }
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  appendValue(out, value);
  out.push_back('\n');
}

}  // namespace

void writeText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& f : families) {
    // A family without metrics leaves no trace, not even its HELP and TYPE lines.
    if (f.metrics.empty()) continue;
    out.append("# HELP ").append(f.name).push_back(' ');
    appendEscaped(out, f.help, false);
    out.append("\n# TYPE ").append(f.name).push_back(' ');
    out.append(typeName(f.type)).push_back('\n');
    for (const auto& m : f.metrics) {
      switch (f.type) {
        case MetricType::counter:
        case MetricType::gauge:
        case MetricType::untyped:
          sample(out, f.name, "", m, real(m.value));
          break;
        case MetricType::summary:
          sample(out, f.name, "_sum", m, real(m.sampleSum));
          sample(out, f.name, "_count", m, count(m.sampleCount));
          break;
        case MetricType::histogram:
          for (const auto& b : m.buckets)
            sample(out, f.name, "_bucket", m, count(b.cumulativeCount), true, &b.upperBound);
          // The +Inf line takes its count from sampleCount, so m.buckets must hold the finite
          // bounds only, or that line would appear twice. The bucket counts are already cumulative
          // and are written as they stand: buckets of 2 and 5 with a sampleCount of 6 give 2, 5,
          // 6.
          sample(out, f.name, "_bucket", m, count(m.sampleCount), true);
          sample(out, f.name, "_sum", m, real(m.sampleSum));
          sample(out, f.name, "_count", m, count(m.sampleCount));
          break;
      }
    }
  }
}

}  // namespace lpa::metrics
