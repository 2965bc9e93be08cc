// The protocol folder: the remote-storage messages and their bodies
// (decoding, encoding, compression). It depends on common/ only.
//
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
  enum class ResetHint : int32_t { unknown = 0, yes = 1, no = 2, gauge = 3 };

  std::variant<std::monostate, uint64_t, double> count;  // count_int | count_float
  double sum = 0;
  int32_t schema = 0;
  double zeroThreshold = 0;
  std::variant<std::monostate, uint64_t, double> zeroCount;  // zero_count_int | zero_count_float
  std::vector<BucketSpan> negativeSpans;
  std::vector<int64_t> negativeDeltas;
  std::vector<double> negativeCounts;
  std::vector<BucketSpan> positiveSpans;
  std::vector<int64_t> positiveDeltas;
  std::vector<double> positiveCounts;
  ResetHint resetHint = ResetHint::unknown;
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
    unknown = 0,
    counter = 1,
    gauge = 2,
    histogram = 3,
    gaugeHistogram = 4,
    summary = 5,
    info = 6,
    stateset = 7,
  };

  MetricType type = MetricType::unknown;
  std::string metricFamilyName;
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
  enum class Type : int32_t { eq = 0, neq = 1, re = 2, nre = 3 };

  Type type = Type::eq;
  std::string name;
  std::string value;
};

struct ReadHints {
  int64_t stepMs = 0;
  std::string func;
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::vector<std::string> grouping;
  bool by = false;
  int64_t rangeMs = 0;
};

struct Query {
  int64_t startTimestampMs = 0;
  int64_t endTimestampMs = 0;
  std::vector<LabelMatcher> matchers;
  std::optional<ReadHints> hints;
};

// Body of /read.
struct ReadRequest {
  enum class ResponseType : int32_t { samples = 0, streamedXorChunks = 1 };

  std::vector<Query> queries;
  std::vector<ResponseType> acceptedResponseTypes;
};

struct QueryResult {
  std::vector<TimeSeries> timeseries;  // only labels and samples are encoded
};

// Answer of /read.
struct ReadResponse {
  std::vector<QueryResult> results;
};

}  // namespace lpa::protocol
