/*
 * Decodes binary result rows into sample rows. checkColumns() has to come first: it verifies the
 * positions, formats and types that scan() relies on, and records whether the labels are jsonb.
 * scan() then gets the row's label set from series(), which parses a given text once and keeps it
 * in a cache, and decodes the three fixed-width columns itself. The cache and the scratch key
 * change on every call without a lock, so one scanner must not be used by several threads at once.
 */
#include "lumrin/row_scan.h"

#include <bit>
#include <cstring>
#include <limits>

#include "lumrin/labels_json.h"

namespace lpa::lumrin {

namespace {

// Type OIDs of the built-in types that the columns may have.
constexpr Oid kName = 19;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kJson = 114;
constexpr Oid kFloat8 = 701;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kTimestamptz = 1184;
constexpr Oid kJsonb = 3802;

// The values are column positions in the result and also index the names in columnName(), so the
// order must match the select list.
enum Column { kLabels = 0, kLabelsHash = 1, kTimestamp = 2, kValue = 3, kValueRaw = 4, kColumns = 5 };

// Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC, the origin of the
// server's binary time stamps.
constexpr int64_t kPgEpochUnixSeconds = 946684800;
// The version byte that starts the binary form of jsonb.
constexpr char kJsonbVersion = 1;

// Binary values arrive in network byte order, so little-endian machines swap them. Copying with
// memcpy puts no demand on the alignment of `p`.
int64_t be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return static_cast<int64_t>(v);
}

bool accepted(int col, Oid t) {
  switch (col) {
    case kLabels:
      return t == kJson || t == kJsonb || t == kText;
    case kLabelsHash:
      return t == kText || t == kVarchar || t == kBpchar || t == kName;
    case kTimestamp:
      return t == kTimestamptz;
    case kValue:
      return t == kFloat8;
    default:
      return t == kInt8;
  }
}

const char* wanted(int col) {
  switch (col) {
    case kLabels:
      return "json, jsonb or text";
    case kLabelsHash:
      return "text, varchar, char or name";
    case kTimestamp:
      return "timestamptz";
    case kValue:
      return "float8";
    default:
      return "int8";
  }
}

const char* columnName(int col) {
  static const char* const names[kColumns] = {"labels", "labels_hash", "timestamp", "value", "valueRaw"};
  return names[col];
}

// The eight bytes of a binary int8, float8 or timestamptz column.
Result<int64_t> fixed8(const PGresult* res, int row, int col) {
  // be64() reads eight bytes without looking at the length, so a shorter value has to be stopped
  // here.
  if (PQgetlength(res, row, col) != 8) {
    return Error(std::string(columnName(col)) + " has " + std::to_string(PQgetlength(res, row, col)) + " bytes, not 8");
  }
  return be64(PQgetvalue(res, row, col));
}

}  // namespace

TimePoint timePointFromPgMicros(int64_t micros) {
  // Tested before the arithmetic, which would otherwise turn the two markers into ordinary,
  // far-off dates.
  if (micros == std::numeric_limits<int64_t>::max() || micros == std::numeric_limits<int64_t>::min()) {
    return TimePoint::zeroTime();  // infinity and -infinity
  }
  // Division truncates towards zero, so a negative remainder is moved into the second before. For
  // -1 the pair (0, -1) becomes (-1, 999999), which gives 946684799 seconds and 999999000
  // nanoseconds.
  int64_t s = micros / 1000000;
  int64_t us = micros % 1000000;
  if (us < 0) {
    us += 1000000;
    s -= 1;
  }
  return TimePoint{s + kPgEpochUnixSeconds, static_cast<int32_t>(us * 1000)};
}

Status RowScanner::checkColumns(const PGresult* res) {
  const int n = PQnfields(res);
  if (n != kColumns) {
    return Error("the result has " + std::to_string(n) +
                 " columns, not the 5 of labels, labels_hash, timestamp, value, valueRaw");
  }
  for (int col = 0; col < kColumns; ++col) {
    const char* name = PQfname(res, col);
    const std::string label = "column " + std::to_string(col + 1) + " (" + (name ? name : "?") + ")";
    // Format code 1 is binary. Text digits would otherwise be decoded as raw bytes.
    if (PQfformat(res, col) != 1) return Error(label + " did not arrive in binary format");
    const Oid t = PQftype(res, col);
    if (!accepted(col, t)) {
      return Error(label + " has type OID " + std::to_string(t) + ", not " + wanted(col));
    }
  }
  // Kept for series(), which must strip a version byte from jsonb but not from json or text.
  labelsJsonb_ = PQftype(res, kLabels) == kJsonb;
  return Status::ok();
}

// Builds the row's cache key and returns the shared label set on a hit. Only a miss parses the
// labels and adds an entry.
Result<std::shared_ptr<const SeriesLabels>> RowScanner::series(const PGresult* res, int row) {
  if (PQgetisnull(res, row, kLabelsHash)) return Error("labels_hash is NULL");
  const std::string_view hash(PQgetvalue(res, row, kLabelsHash),
                              static_cast<size_t>(PQgetlength(res, row, kLabelsHash)));
  const bool labelsNull = PQgetisnull(res, row, kLabels);
  // For NULL, libpq returns an empty string of length 0, so the view is valid and empty. The mark
  // at the start of the key tells NULL from empty text.
  std::string_view json(PQgetvalue(res, row, kLabels), static_cast<size_t>(PQgetlength(res, row, kLabels)));
  if (!labelsNull && labelsJsonb_) {
    if (json.empty() || json[0] != kJsonbVersion) {
      return Error("labels: unsupported jsonb format version " +
                   (json.empty() ? std::string("(none)") : std::to_string(static_cast<unsigned char>(json[0]))));
    }
    // From here on the key, the parser and the byte count see only the JSON text.
    json.remove_prefix(1);
  }

  // Key: NULL mark, fingerprint, separator, labels text. Neither text can
  // hold a NUL byte, so the key is unambiguous.
  key_.clear();
  key_.push_back(labelsNull ? '0' : '1');
  key_.append(hash);
  key_.push_back('\0');
  key_.append(json);
  if (auto it = series_.find(std::string_view(key_)); it != series_.end()) return it->second;

  auto s = std::make_shared<SeriesLabels>();
  if (!labelsNull) {
    auto labels = parseLabelsJson(json);
    // Returns before the insertion, so labels that fail to parse are not cached and fail again on
    // their next row.
    if (!labels) return labels.error();
    s->labels = std::move(labels.value());
  }
  s->hash = hash;
  std::shared_ptr<const SeriesLabels> shared = std::move(s);
  // The map takes a copy of the key, which leaves `key_` and its capacity for the next row.
  series_.emplace(key_, shared);
  labelBytes_ += json.size();
  return shared;
}

// `out` is assigned only after every column has been decoded, so a failed row leaves it unchanged.
Status RowScanner::scan(const PGresult* res, int row, LumrinRow& out) {
  auto s = series(res, row);
  if (!s) return s.error();

  TimePoint ts = TimePoint::zeroTime();  // NULL
  if (!PQgetisnull(res, row, kTimestamp)) {
    auto us = fixed8(res, row, kTimestamp);
    if (!us) return us.error();
    ts = timePointFromPgMicros(us.value());
  }
  if (PQgetisnull(res, row, kValue)) return Error("value is NULL");
  auto value = fixed8(res, row, kValue);
  if (!value) return value.error();
  if (PQgetisnull(res, row, kValueRaw)) return Error("valueRaw is NULL");
  auto raw = fixed8(res, row, kValueRaw);
  if (!raw) return raw.error();

  out.series = std::move(s.value());
  out.timestamp = ts;
  // Reinterprets the bits and converts nothing: 0x3FF0000000000000 becomes 1.0.
  out.value = std::bit_cast<double>(value.value());
  out.valueRaw = raw.value();
  return Status::ok();
}

}  // namespace lpa::lumrin
