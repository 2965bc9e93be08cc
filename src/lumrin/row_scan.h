// Reading the rows of a read request's result (binary format for every
// column) into stored sample rows.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "lumrin/records.h"

namespace lpa::lumrin {

// The point in time of a binary timestamp with time zone: microseconds since
// 2000-01-01 00:00:00 UTC. The two infinities (the largest and the smallest
// count) give the zero time, year 1. Exact for every count.
TimePoint timePointFromPgMicros(int64_t micros);

// Scans the rows of one result. The labels of rows with equal labels text
// and fingerprint are parsed once and shared by all those rows.
//
// Columns by position: labels (json, jsonb or text; NULL or the JSON null
// give no labels), labels_hash (text, varchar, char or name; not NULL),
// timestamp (timestamptz; NULL gives the zero time), value (float8, not
// NULL), valueRaw (int8, not NULL). A column of another type, a NULL where
// none may be, or labels that are not a JSON object of strings fail the
// row.
class RowScanner {
 public:
  // Checks the shape of `res` (five columns of usable types) once; call
  // before the first scan() of a result whose shape may differ.
  Status checkColumns(const PGresult* res);
  // Reads row `row` of `res` into `out`.
  Status scan(const PGresult* res, int row, LumrinRow& out);

  // Distinct label sets seen so far, and the bytes of their labels text.
  size_t distinctSeries() const { return series_.size(); }
  uint64_t labelBytes() const { return labelBytes_; }

 private:
  // Hashes the start of the key, which holds the fingerprint: cheap, and as
  // distinct as the fingerprints are; equal starts are told apart by the
  // comparison of whole keys.
  struct Hash {
    using is_transparent = void;
    static constexpr size_t kHashedBytes = 34;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s.substr(0, kHashedBytes));
    }
  };
  Result<std::shared_ptr<const SeriesLabels>> series(const PGresult* res, int row);

  bool labelsJsonb_ = false;
  uint64_t labelBytes_ = 0;
  std::string key_;  // scratch: the cache key of the current row
  std::unordered_map<std::string, std::shared_ptr<const SeriesLabels>, Hash, std::equal_to<>> series_;
};

}  // namespace lpa::lumrin
