// Label sets and stored sample rows, shared by the write path, the read path
// and the database layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lpa {

// A map from label name to label value. Names and values are byte strings as
// received (not validated as UTF-8). Kept as a vector sorted by name in byte
// order, names unique; set() of an existing name replaces its value.
class LabelSet {
 public:
  using Pair = std::pair<std::string, std::string>;

  LabelSet() = default;
  void reserve(size_t n) { pairs_.reserve(n); }

  void set(std::string name, std::string value) {
    if (pairs_.empty() || pairs_.back().first < name) {  // names mostly arrive in order
      pairs_.emplace_back(std::move(name), std::move(value));
      return;
    }
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), name,
                               [](const Pair& p, const std::string& n) { return p.first < n; });
    if (it != pairs_.end() && it->first == name) {
      it->second = std::move(value);
    } else {
      pairs_.emplace(it, std::move(name), std::move(value));
    }
  }

  const std::string* find(std::string_view name) const {
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), name,
                               [](const Pair& p, std::string_view n) { return std::string_view(p.first) < n; });
    if (it != pairs_.end() && it->first == name) return &it->second;
    return nullptr;
  }

  // The pairs in ascending byte order of their names.
  const std::vector<Pair>& pairs() const { return pairs_; }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

  friend bool operator==(const LabelSet&, const LabelSet&) = default;

 private:
  std::vector<Pair> pairs_;
};

// A point in time in UTC: whole seconds since the Unix epoch (negative before
// it) and a nanosecond remainder in [0, 999999999]. Wide enough for every
// signed 64-bit millisecond count.
struct TimePoint {
  int64_t seconds = 0;
  int32_t nanos = 0;

  static TimePoint fromMillis(int64_t ms) {
    int64_t s = ms / 1000;
    int64_t rem = ms % 1000;
    if (rem < 0) {
      rem += 1000;
      s -= 1;
    }
    return TimePoint{s, static_cast<int32_t>(rem * 1000000)};
  }

  // Year 1, January 1, 00:00:00 UTC.
  static constexpr TimePoint zeroTime() { return TimePoint{-62135596800, 0}; }

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// The labels of one series together with their fingerprint text; shared by
// every row of the series on the write path.
struct SeriesLabels {
  LabelSet labels;
  std::string hash;  // labelsHash: 16 lower-case hexadecimal digits on the write path
};

// One stored sample.
struct lumrinRow {
  std::shared_ptr<const SeriesLabels> series;
  TimePoint timestamp;
  double value = 0;
  int64_t valueRaw = 0;

  const LabelSet& labels() const { return series->labels; }
  const std::string& labelsHash() const { return series->hash; }
};

}  // namespace lpa
