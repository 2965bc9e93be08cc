// The remote-storage messages that Prometheus sends to /write and /read and
// receives from /read, one record per message and one member per field.
// A field absent from the bytes holds its zero value. Strings hold the
// received bytes unchanged (not validated as UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lpa::protocol {

struct Label {
  std::string name;
  std::string value;

  friend bool operator==(const Label&, const Label&) = default;
};

struct Sample {
  double value = 0;       // IEEE-754 64-bit
  int64_t timestamp = 0;  // milliseconds since the Unix epoch, signed
};

struct Exemplar {
  std::vector<Label> labels;
  double value = 0;
  int64_t timestamp = 0;
};

struct BucketSpan {
  int32_t offset = 0;
  uint32_t length = 0;
};

// A native histogram. Of each one-of pair the member that came last in the
// bytes holds; std::monostate when neither came.
struct Histogram {
  enum class ResetHint : int32_t { UNKNOWN = 0, YES = 1, NO = 2, GAUGE = 3 };

  std::variant<std::monostate, uint64_t, double> count;       // count_int | count_float
  double sum = 0;
  int32_t schema = 0;
  double zero_threshold = 0;
  std::variant<std::monostate, uint64_t, double> zero_count;  // zero_count_int | zero_count_float
  std::vector<BucketSpan> negative_spans;
  std::vector<int64_t> negative_deltas;
  std::vector<double> negative_counts;
  std::vector<BucketSpan> positive_spans;
  std::vector<int64_t> positive_deltas;
  std::vector<double> positive_counts;
  ResetHint reset_hint = ResetHint::UNKNOWN;
  int64_t timestamp = 0;
};

struct TimeSeries {
  std::vector<Label> labels;
  std::vector<Sample> samples;
  std::vector<Exemplar> exemplars;    // decoded, never used; never encoded
  std::vector<Histogram> histograms;  // decoded, never used; never encoded
};

struct MetricMetadata {
  enum class MetricType : int32_t {
    UNKNOWN = 0,
    COUNTER = 1,
    GAUGE = 2,
    HISTOGRAM = 3,
    GAUGEHISTOGRAM = 4,
    SUMMARY = 5,
    INFO = 6,
    STATESET = 7,
  };

  MetricType type = MetricType::UNKNOWN;
  std::string metric_family_name;
  std::string help;
  std::string unit;
};

// Body of /write.
struct WriteRequest {
  std::vector<TimeSeries> timeseries;
  std::vector<MetricMetadata> metadata;
};

// Enumerations are not validated: any 32-bit value received is kept, so a
// matcher type may lie outside the four named ones.
struct LabelMatcher {
  enum class Type : int32_t { EQ = 0, NEQ = 1, RE = 2, NRE = 3 };

  Type type = Type::EQ;
  std::string name;
  std::string value;
};

struct ReadHints {
  int64_t step_ms = 0;
  std::string func;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::vector<std::string> grouping;
  bool by = false;
  int64_t range_ms = 0;
};

struct Query {
  int64_t start_timestamp_ms = 0;
  int64_t end_timestamp_ms = 0;
  std::vector<LabelMatcher> matchers;
  std::optional<ReadHints> hints;
};

// Body of /read.
struct ReadRequest {
  enum class ResponseType : int32_t { SAMPLES = 0, STREAMED_XOR_CHUNKS = 1 };

  std::vector<Query> queries;
  std::vector<ResponseType> accepted_response_types;
};

struct QueryResult {
  std::vector<TimeSeries> timeseries;  // only labels and samples are encoded
};

// Answer of /read.
struct ReadResponse {
  std::vector<QueryResult> results;
};

}  // namespace lpa::protocol
