// The text exposition format 0.0.4.
#include <string>

#include "metrics/exposition.h"

namespace lpa::metrics {

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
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

// name{labels,extra="value"} value
void sample(std::string& out, const std::string& name, std::string_view suffix, const Metric& m,
            std::string_view extraName, std::string_view extraValue, std::string_view value) {
  out.append(name).append(suffix);
  if (!m.labels.empty() || !extraName.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& l : m.labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(l.name).append("=\"");
      appendEscaped(out, l.value, true);
      out.push_back('"');
    }
    if (!extraName.empty()) {
      if (!first) out.push_back(',');
      out.append(extraName).append("=\"").append(extraValue).append("\"");
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value).push_back('\n');
}

}  // namespace

void writeText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& f : families) {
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
          sample(out, f.name, "", m, "", "", formatFloat(m.value));
          break;
        case MetricType::summary:
          sample(out, f.name, "_sum", m, "", "", formatFloat(m.sampleSum));
          sample(out, f.name, "_count", m, "", "", std::to_string(m.sampleCount));
          break;
        case MetricType::histogram:
          for (const auto& b : m.buckets)
            sample(out, f.name, "_bucket", m, "le", formatFloat(b.upperBound), std::to_string(b.cumulativeCount));
          sample(out, f.name, "_bucket", m, "le", "+Inf", std::to_string(m.sampleCount));
          sample(out, f.name, "_sum", m, "", "", formatFloat(m.sampleSum));
          sample(out, f.name, "_count", m, "", "", std::to_string(m.sampleCount));
          break;
      }
    }
  }
}

}  // namespace lpa::metrics
