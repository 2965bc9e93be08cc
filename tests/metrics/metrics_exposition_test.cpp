// Exposition formats, the number format, format negotiation and gzip.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>

#include "metrics/exposition.h"
#include "support/gunzip.h"

namespace lpa::metrics {
namespace {

using lpa::testing::gunzip;

// A small registry content: a counter with labels, a gauge, a summary and
// a histogram with two buckets, sorted by name.
std::vector<MetricFamily> smallFamilies() {
  // Families are built in name order, a to d, one for each metric type used here. The byte-exact
  // tests depend on that order and on these values, so a change here means changing the expected
  // texts below as well.
  std::vector<MetricFamily> f;
  MetricFamily c{"a_total", "Help with \\ and\nnewline.", MetricType::counter, {}};
  Metric c1;
  // In memory the path value holds a quote, a backslash and a real newline, while the help above
  // holds a backslash and a newline. Each becomes a two-character escape in the output, so the one
  // label exercises all three label escapes.
  c1.labels = {{"code", "200"}, {"path", "a\"b\\c\nd"}};
  c1.value = 3;
  c.metrics.push_back(c1);
  f.push_back(c);

  MetricFamily g{"b_bytes", "Bytes.", MetricType::gauge, {}};
  Metric g1;
  // This is 2 to the power 64, one past the largest unsigned 64-bit integer. A formatter that went
  // through an integer type could not represent it, and the text must keep all 17 digits.
  g1.value = 1.8446744073709552e19;
  g.metrics.push_back(g1);
  f.push_back(g);

  MetricFamily s{"c_samples", "Samples.", MetricType::summary, {}};
  Metric s1;
  // The summary carries no quantiles, so only its _sum and _count lines are expected.
  s1.sampleCount = 3;
  s1.sampleSum = 7;
  s.metrics.push_back(s1);
  f.push_back(s);

  MetricFamily h{"d_seconds", "Latency.", MetricType::histogram, {}};
  Metric h1;
  h1.sampleCount = 4;
  h1.sampleSum = 2.5;
  // Each bucket is a cumulative count followed by its upper bound. Of 4 samples, 1 is at most
  // 0.005 and 3 are at most 10, a figure that includes the first. The remaining sample lies above
  // 10 and belongs to no bucket listed here.
  h1.buckets = {{1, 0.005}, {3, 10}};
  h.metrics.push_back(h1);
  f.push_back(h);
  return f;
}

TEST(Exposition, TextFormatIsByteExact) {
  std::string out;
  // The input histogram has two buckets but three bucket lines are expected: the text writer adds
  // le="+Inf" itself, with the sample count 4 as its value. The sum comes before the count for
  // both summary and histogram.
  writeText(out, smallFamilies());
  EXPECT_EQ(out,
            "# HELP a_total Help with \\\\ and\\nnewline.\n"
            "# TYPE a_total counter\n"
            "a_total{code=\"200\",path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP b_bytes Bytes.\n"
            "# TYPE b_bytes gauge\n"
            "b_bytes 1.8446744073709552e+19\n"
            "# HELP c_samples Samples.\n"
            "# TYPE c_samples summary\n"
            "c_samples_sum 7\n"
            "c_samples_count 3\n"
            "# HELP d_seconds Latency.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"0.005\"} 1\n"
            "d_seconds_bucket{le=\"10\"} 3\n"
            "d_seconds_bucket{le=\"+Inf\"} 4\n"
            "d_seconds_sum 2.5\n"
            "d_seconds_count 4\n");
}

// Prints the fewest digits that identify the double, switching to an exponent below 0.0001 and
// from 1000000 upwards. So 999999 stays plain while 1000000 becomes 1e+06, and 0.0001 stays plain
// while 0.00001 becomes 1e-05. The exponent has a sign and at least two digits, and negative zero
// loses its sign.
TEST(Exposition, NumbersInShortestGStyle) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> table[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.7e9, "1.7e+09"},
      {1.23e-300, "1.23e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-7, "-2.5e-07"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The printed texts are compared, not the numbers, which is what lets the NaN row work: NaN is
  // not equal to itself.
  for (const auto& [v, want] : table) EXPECT_EQ(formatFloat(v), want) << v;
}

TEST(Exposition, ProtoTextAndCompactText) {
  std::vector<MetricFamily> f = smallFamilies();
  // The half-open range removes indexes 1 and 2, the gauge and the summary, leaving a_total and
  // d_seconds.
  f.erase(f.begin() + 1, f.begin() + 3);  // counter and histogram
  std::string text;
  // False selects the indented form with one field per line. Unlike the plain text format, the
  // protobuf forms list just the buckets given, with no +Inf entry; a reader can take the total
  // from sample_count.
  writeProtoText(text, f, false);
  EXPECT_EQ(text,
            "name: \"a_total\"\n"
            "help: \"Help with \\\\ and\\nnewline.\"\n"
            "type: COUNTER\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"code\"\n"
            "    value: \"200\"\n"
            "  >\n"
            "  label: <\n"
            "    name: \"path\"\n"
            "    value: \"a\\\"b\\\\c\\nd\"\n"
            "  >\n"
            "  counter: <\n"
            "    value: 3\n"
            "  >\n"
            ">\n"
            "name: \"d_seconds\"\n"
            "help: \"Latency.\"\n"
            "type: HISTOGRAM\n"
            "metric: <\n"
            "  histogram: <\n"
            "    sample_count: 4\n"
            "    sample_sum: 2.5\n"
            "    bucket: <\n"
            "      cumulative_count: 1\n"
            "      upper_bound: 0.005\n"
            "    >\n"
            "    bucket: <\n"
            "      cumulative_count: 3\n"
            "      upper_bound: 10\n"
            "    >\n"
            "  >\n"
            ">\n");
  std::string compact;
  // True puts each family on one line. Every field is followed by a space, including the last, so
  // a line ends in a space before its newline.
  writeProtoText(compact, f, true);
  EXPECT_EQ(compact,
            "name:\"a_total\" help:\"Help with \\\\ and\\nnewline.\" type:COUNTER metric:<label:<name:\"code\" "
            "value:\"200\" > label:<name:\"path\" value:\"a\\\"b\\\\c\\nd\" > counter:<value:3 > > \n"
            "name:\"d_seconds\" help:\"Latency.\" type:HISTOGRAM metric:<histogram:<sample_count:4 sample_sum:2.5 "
            "bucket:<cumulative_count:1 upper_bound:0.005 > bucket:<cumulative_count:3 upper_bound:10 > > > \n");
}

TEST(Exposition, DelimitedProtobufBytes) {
  // One summary family: name "s", help "h", type SUMMARY (2), one metric
  // with sample_count 3 and sample_sum 7.
  MetricFamily s{"s", "h", MetricType::summary, {}};
  Metric m;
  m.sampleCount = 3;
  m.sampleSum = 7;
  s.metrics.push_back(m);
  std::string out;
  writeProtoDelimited(out, {s});
  // The lengths 3 and 8 are explicit because the bytes contain zeros, where a plain C string would
  // end. 0x08 is field 1 as a varint, 0x11 is field 2 as a 64-bit value, and the eight bytes are
  // 7.0 in little-endian order.
  const std::string summary = std::string("\x08\x03\x11", 3) + std::string("\x00\x00\x00\x00\x00\x00\x1c\x40", 8);
  // 0x22 is field 4 with a length. The summary is 3 + 8 = 11 bytes, so the metric comes to 13.
  const std::string metric = std::string("\x22") + std::string(1, static_cast<char>(summary.size())) + summary;
  const std::string family =
      std::string("\x0a\x01s\x12\x01h\x18\x02", 8) + "\x22" + std::string(1, static_cast<char>(metric.size())) + metric;
  // The family is 8 + 2 + 13 = 23 bytes, and that length precedes it. Writing a length as one raw
  // byte is a valid varint only below 128, so a larger sample would need real varint encoding
  // here.
  EXPECT_EQ(out, std::string(1, static_cast<char>(family.size())) + family);
}

TEST(Exposition, FamiliesWithoutSeriesAreLeftOut) {
  // The family has a name, help and type but no metrics. It must leave no trace in any of the four
  // formats, not even a HELP line or a length prefix.
  std::vector<MetricFamily> f = {{"empty", "E.", MetricType::gauge, {}}};
  for (Format fmt : {Format::text, Format::protoDelimited, Format::protoText, Format::protoCompactText}) {
    std::string out;
    writeFormat(out, f, fmt);
    EXPECT_EQ(out, "");
  }
}

// Text is also the fallback: a header that matches nothing on offer, or that refuses the one
// format it names, still yields text, not an error.
TEST(Negotiation, AcceptHeaderTable) {
  const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  const struct {
    std::optional<std::string> accept;
    Format want;
  } table[] = {
      {std::nullopt, Format::text},
      {"", Format::text},
      {"*/*", Format::text},
      {"text/plain", Format::text},
      {"text/plain;version=0.0.4", Format::text},
      {pb + ";encoding=delimited", Format::protoDelimited},
      {pb + ";encoding=text", Format::protoText},
      {pb + ";encoding=compact-text", Format::protoCompactText},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       Format::protoDelimited},
      // What a scraper sends: the protocol buffers are preferred by weight.
      {pb + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", Format::protoDelimited},
      // Weight beats order.
      {"text/plain;version=0.0.4;q=0.3," + pb + ";encoding=delimited;q=0.7", Format::protoDelimited},
      {pb + ";encoding=delimited;q=0.2,text/plain;q=0.9", Format::text},
      // Equal weights: the order given.
      {pb + ";encoding=text,text/plain", Format::protoText},
      {"text/plain," + pb + ";encoding=text", Format::text},
      // Entries that match nothing are passed over.
      {"text/plain;version=1.0.0," + pb + ";encoding=compact-text", Format::protoCompactText},
      {pb + ";encoding=bogus," + pb + ";encoding=delimited;q=0.5", Format::protoDelimited},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::text},
      {"application/openmetrics-text;version=1.0.0", Format::text},
      // A text-preferring scraper's header: OpenMetrics is not offered.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::text},
      // Weight 0 means not acceptable.
      {pb + ";encoding=delimited;q=0", Format::text},
      {"garbage,,;;=,text/html", Format::text},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.accept.value_or("<none>"));
    std::optional<std::string_view> a;
    // The view borrows the string held in the table row, which outlives the call. A missing header
    // stays nullopt, so it reaches the function as a case distinct from an empty header.
    if (row.accept) a = *row.accept;
    EXPECT_EQ(negotiateFormat(a), row.want);
  }
}

TEST(Negotiation, ContentTypes) {
  // The whole header value is compared, including the space after each semicolon. Requests may be
  // written with or without those spaces, as the table above shows.
  EXPECT_EQ(contentType(Format::text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(contentType(Format::protoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(contentType(Format::protoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text");
}

// The coding name must match exactly, so x-gzip and gzipper do not count. A space after a comma is
// accepted, as in "deflate, gzip", but a space between the name and its semicolon prevents the
// match.
TEST(Negotiation, AcceptEncodingTable) {
  const std::pair<std::optional<std::string_view>, bool> table[] = {
      {std::nullopt, false},   {"", false},           {"gzip", true},       {"gzip, deflate", true},
      {"deflate, gzip", true}, {" gzip ;q=1", false}, {"gzip;q=0.5", true}, {"br, gzip;q=1.0", true},
      {"x-gzip", false},       {"gzipper", false},    {"deflate", false},   {"identity", false},
  };
  for (const auto& [header, want] : table) EXPECT_EQ(acceptsGzip(header), want) << header.value_or("<none>");
}

TEST(Exposition, GzipRoundTrip) {
  std::string body;
  for (int i = 0; i < 2000; ++i) writeText(body, smallFamilies());
  auto z = gzipCompress(body);
  ASSERT_TRUE(z.isOk());
  // Stops the test before the two index operations below if the output is too short for them.
  ASSERT_GE(z->size(), 2u);
  // The casts matter where char is signed: 0x8b would otherwise be compared as a negative number.
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
  EXPECT_LT(z->size(), body.size());
  EXPECT_EQ(gunzip(*z), body);
  // An empty body must compress without error and read back as empty.
  auto empty = gzipCompress("");
  ASSERT_TRUE(empty.isOk());
  EXPECT_EQ(gunzip(*empty), "");
}

}  // namespace
}  // namespace lpa::metrics
