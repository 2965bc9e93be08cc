// The protocol-buffer MetricFamily format: binary messages, each preceded by
// its length as a varint, and the protocol-buffer text form of the same
// messages (indented, or compact with one message per line).
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/varint.h"
#include "metrics/exposition.h"

namespace lpa::metrics {

namespace {

// ---- binary ----

void tag(std::string& out, int field, int wireType) {
  // The field number sits above three bits of wire type: field 1 with wire type 2 gives 1 << 3 | 2
  // = 0x0a.
  appendVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType));
}

void fieldVarint(std::string& out, int field, uint64_t v) {
  tag(out, field, 0);
  appendVarint(out, v);
}

void fieldDouble(std::string& out, int field, double v) {
  tag(out, field, 1);
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // Shifting puts the low byte first whatever the host's byte order. 1.0, with bits
  // 0x3ff0000000000000, becomes six zero bytes, then f0 and 3f.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// Serves strings and nested messages alike. The length goes before the content, so a nested
// message has to be finished in a string of its own before it is passed here.
void fieldBytes(std::string& out, int field, std::string_view s) {
  tag(out, field, 2);
  appendVarint(out, s.size());
  out.append(s);
}

std::string encodeMetric(const Metric& m, MetricType type) {
  std::string out;
  for (const auto& l : m.labels) {
    std::string lp;
    fieldBytes(lp, 1, l.name);
    fieldBytes(lp, 2, l.value);
    fieldBytes(out, 1, lp);
  }
  std::string inner;
  switch (type) {
    case MetricType::gauge:
    case MetricType::counter:
    case MetricType::untyped:
      fieldDouble(inner, 1, m.value);
      // These three types share one layout, a double in field 1, and differ just in the field of
      // the metric that holds it.
      fieldBytes(out, type == MetricType::gauge ? 2 : type == MetricType::counter ? 3 : 5, inner);
      break;
    case MetricType::summary:
      fieldVarint(inner, 1, m.sampleCount);
      fieldDouble(inner, 2, m.sampleSum);
      fieldBytes(out, 4, inner);
      break;
    case MetricType::histogram:
      fieldVarint(inner, 1, m.sampleCount);
      fieldDouble(inner, 2, m.sampleSum);
      // Buckets go out in the order given and their counts are taken as already cumulative;
      // nothing is sorted or summed here.
      for (const auto& b : m.buckets) {
        std::string bucket;
        fieldVarint(bucket, 1, b.cumulativeCount);
        fieldDouble(bucket, 2, b.upperBound);
        fieldBytes(inner, 3, bucket);
      }
      fieldBytes(out, 7, inner);
      break;
  }
  return out;
}

std::string encodeFamily(const MetricFamily& f) {
  std::string out;
  fieldBytes(out, 1, f.name);
  fieldBytes(out, 2, f.help);
  // The enumerator's numeric value itself goes on the wire, so renumbering MetricType would change
  // what readers decode.
  fieldVarint(out, 3, static_cast<uint64_t>(f.type));
  for (const auto& m : f.metrics) fieldBytes(out, 4, encodeMetric(m, f.type));
  return out;
}

// ---- text ----

class TextWriter {
 public:
  // Keeps a reference to the output string, which must outlive the writer.
  TextWriter(std::string& out, bool compact) : out_(out), compact_(compact) {}

  void field(std::string_view name, std::string_view value) {
    startLine();
    out_.append(name).append(compact_ ? ":" : ": ").append(value);
    endLine();
  }
  void quoted(std::string_view name, std::string_view s) { field(name, quote(s)); }
  void number(std::string_view name, double v) {
    // The text form spells these differently from formatFloat, which would give "NaN" and "+Inf",
    // so they are caught first.
    if (std::isnan(v)) return field(name, "nan");
    if (std::isinf(v)) return field(name, v > 0 ? "inf" : "-inf");
    field(name, formatFloat(v));
  }
  // A separate overload keeps counts exact; passing through double would round some values above
  // 2^53.
  void number(std::string_view name, uint64_t v) { field(name, std::to_string(v)); }

  // Each open() needs a matching close(), or the depth stays wrong for all that follows. In
  // compact form, a counter of 1 comes out as counter:<value:1 > with a space after the bracket.
  void open(std::string_view name) {
    startLine();
    out_.append(name).append(compact_ ? ":<" : ": <");
    endLine(false);
    ++depth_;
  }
  void close() {
    // The depth drops before the line starts, so that the bracket lines up with the name that
    // opened it.
    --depth_;
    startLine();
    out_.push_back('>');
    endLine();
  }

 private:
  static std::string quote(std::string_view s) {
    static const char* kOct = "01234567";
    std::string q = "\"";
    // Unsigned, because a negative char would fail the range test and then index kOct out of
    // bounds.
    for (unsigned char c : s) {
      switch (c) {
        case '\n':
          q += "\\n";
          break;
        case '\r':
          q += "\\r";
          break;
        case '\t':
          q += "\\t";
          break;
        case '"':
          q += "\\\"";
          break;
        case '\\':
          q += "\\\\";
          break;
        default:
          if (c >= 0x20 && c < 0x7f) {
            q.push_back(static_cast<char>(c));
          } else {
            q.push_back('\\');
            // Three octal digits are written even for small values, so that a digit following in
            // the text is not read as part of the escape. Byte 0xc3 becomes \303.
            q.push_back(kOct[c >> 6]);
            q.push_back(kOct[(c >> 3) & 7]);
            q.push_back(kOct[c & 7]);
          }
      }
    }
    q.push_back('"');
    return q;
  }
  void startLine() {
    if (!compact_) out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  // Compact text separates fields by a space; after the opening "<" of a
  // message no separator follows.
  void endLine(bool separator = true) {
    if (!compact_) {
      out_.push_back('\n');
    } else if (separator) {
      out_.push_back(' ');
    }
  }

  std::string& out_;
  bool compact_;
  int depth_ = 0;
};

std::string_view enumName(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return "COUNTER";
    case MetricType::gauge:
      return "GAUGE";
    case MetricType::summary:
      return "SUMMARY";
    case MetricType::histogram:
      return "HISTOGRAM";
    case MetricType::untyped:
      break;
  }
  return "UNTYPED";
}

// Text counterpart of encodeFamily and encodeMetric: a field added to one form has to be added to
// the other to keep them the same message.
void textFamily(TextWriter& w, const MetricFamily& f) {
  w.quoted("name", f.name);
  w.quoted("help", f.help);
  w.field("type", enumName(f.type));
  for (const auto& m : f.metrics) {
    w.open("metric");
    for (const auto& l : m.labels) {
      w.open("label");
      w.quoted("name", l.name);
      w.quoted("value", l.value);
      w.close();
    }
    switch (f.type) {
      case MetricType::gauge:
      case MetricType::counter:
      case MetricType::untyped:
        w.open(f.type == MetricType::gauge ? "gauge" : f.type == MetricType::counter ? "counter" : "untyped");
        w.number("value", m.value);
        w.close();
        break;
      case MetricType::summary:
        w.open("summary");
        w.number("sample_count", m.sampleCount);
        w.number("sample_sum", m.sampleSum);
        w.close();
        break;
      case MetricType::histogram:
        w.open("histogram");
        w.number("sample_count", m.sampleCount);
        w.number("sample_sum", m.sampleSum);
        for (const auto& b : m.buckets) {
          w.open("bucket");
          w.number("cumulative_count", b.cumulativeCount);
          w.number("upper_bound", b.upperBound);
          w.close();
        }
        w.close();
        break;
    }
    w.close();
  }
}

}  // namespace

void writeProtoDelimited(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& f : families) {
    // A family without metrics is left out entirely, name and help included; writeProtoText does
    // the same.
    if (f.metrics.empty()) continue;
    // Encoded in full first, since its size has to precede it in the output.
    const std::string msg = encodeFamily(f);
    appendVarint(out, msg.size());
    out.append(msg);
  }
}

void writeProtoText(std::string& out, const std::vector<MetricFamily>& families, bool compact) {
  for (const auto& f : families) {
    if (f.metrics.empty()) continue;
    // A fresh writer per family starts at depth 0, so name, help and type are not indented.
    TextWriter w(out, compact);
    textFamily(w, f);
    // The compact writer emits no line breaks, and quote() escapes those inside strings, so this
    // one ends the family's single line.
    if (compact) out.push_back('\n');
  }
}

void writeFormat(std::string& out, const std::vector<MetricFamily>& families, Format f) {
  switch (f) {
    case Format::text:
      return writeText(out, families);
    case Format::protoDelimited:
      return writeProtoDelimited(out, families);
    case Format::protoText:
      return writeProtoText(out, families, false);
    case Format::protoCompactText:
      return writeProtoText(out, families, true);
  }
}

}  // namespace lpa::metrics
