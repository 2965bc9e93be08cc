#include "convert/series.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>

#include "convert/metric_string.h"

namespace lpa {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// An open-addressing map from 64-bit keys to group numbers. It grows by
// doubling, so it allocates a handful of times per read, never per row.
class GroupIndex {
 public:
  explicit GroupIndex(size_t expected = 64) {
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, Slot{0, kNone});
  }

  uint32_t find(uint64_t key) const {
    for (size_t i = mix(key) & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.value == kNone) return kNone;
      if (s.key == key) return s.value;
    }
  }

  // Sets the value of `key` (inserted or replaced).
  void put(uint64_t key, uint32_t value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (size_t i = mix(key) & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.value == kNone) {
        s = Slot{key, value};
        ++used_;
        return;
      }
      if (s.key == key) {
        s.value = value;
        return;
      }
    }
  }

 private:
  struct Slot {
    uint64_t key;
    uint32_t value;
  };

  static uint64_t mix(uint64_t x) {  // the splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, kNone});
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old) {
      if (s.value != kNone) put(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

uint64_t contentHash(const LabelSet& labels) {
  const std::hash<std::string_view> h;
  uint64_t x = labels.size();
  for (const auto& [n, v] : labels.pairs()) {
    x = (x ^ h(n)) * 0x100000001b3ull + n.size();
    x = (x ^ h(v)) * 0x100000001b3ull + v.size();
  }
  return x;
}

bool pairsLess(const LabelSet& a, const LabelSet& b) {
  return std::lexicographical_compare(a.pairs().begin(), a.pairs().end(), b.pairs().begin(), b.pairs().end());
}

struct Group {
  const LabelSet* labels;
  uint32_t count = 0;
  uint32_t nextSameHash = kNone;  // the next group whose labels hash alike
};

const SeriesLabels& emptySeries() {
  static const SeriesLabels empty;
  return empty;
}

}  // namespace

int64_t timePointMillis(const TimePoint& t) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // nanos lies in [0, 1e9). For a point at or after the epoch the result is
  // seconds*1000 + nanos/1e6; before it, the remainder below the next whole
  // second counts toward zero: (seconds+1)*1000 - (1e9 - nanos)/1e6.
  int64_t s = t.seconds;
  int64_t sub = t.nanos / 1000000;
  if (s < 0 && t.nanos != 0) {
    s += 1;
    sub = -((1000000000 - static_cast<int64_t>(t.nanos)) / 1000000);
  }
  int64_t ms = 0;
  if (__builtin_mul_overflow(s, int64_t{1000}, &ms) || __builtin_add_overflow(ms, sub, &ms)) {
    return s < 0 ? kMin : kMax;
  }
  return ms;
}

std::vector<protocol::TimeSeries> responseToTimeseries(const LumrinReadResponse& resp) {
  const auto& rows = resp.rows;
  std::vector<protocol::TimeSeries> out;
  if (rows.empty()) return out;

  // Pass 1: the group of every row. Rows of one series normally share one
  // SeriesLabels object, so its address finds the group; an address not
  // seen before is matched by label-set equality.
  std::vector<Group> groups;
  std::vector<uint32_t> groupOf(rows.size());
  GroupIndex byAddress;
  GroupIndex byContent;
  const SeriesLabels* lastSeries = nullptr;
  uint32_t last = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SeriesLabels* s = rows[i].series ? rows[i].series.get() : &emptySeries();
    if (s != lastSeries) {
      const auto addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
      last = byAddress.find(addr);
      if (last == kNone) {
        const uint64_t h = contentHash(s->labels);
        const uint32_t first = byContent.find(h);
        for (uint32_t g = first; g != kNone; g = groups[g].nextSameHash) {
          if (*groups[g].labels == s->labels) {
            last = g;
            break;
          }
        }
        if (last == kNone) {
          last = static_cast<uint32_t>(groups.size());
          groups.push_back(Group{&s->labels, 0, first});
          byContent.put(h, last);
          // Only the first object of each group is remembered by address:
          // rows that carry copies of their set instead of sharing it would
          // otherwise fill the index with one address per row.
          byAddress.put(addr, last);
        }
      }
      lastSeries = s;
    }
    groupOf[i] = last;
    ++groups[last].count;
  }

  // The order of the series: by key text, then by the sorted pairs.
  std::vector<std::string> keys;
  keys.reserve(groups.size());
  for (const Group& g : groups) keys.push_back(metricString(*g.labels));
  std::vector<uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (const int c = keys[a].compare(keys[b]); c != 0) return c < 0;
    return pairsLess(*groups[a].labels, *groups[b].labels);
  });

  // Pass 2: each series sized exactly, then filled in row order.
  out.resize(groups.size());
  std::vector<std::vector<protocol::Sample>*> samplesOf(groups.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const Group& g = groups[order[k]];
    protocol::TimeSeries& ts = out[k];
    ts.labels.reserve(g.labels->size());
    for (const auto& [n, v] : g.labels->pairs()) ts.labels.push_back(protocol::Label{std::string(n), std::string(v)});
    ts.samples.reserve(g.count);
    samplesOf[order[k]] = &ts.samples;
  }
  // A row at the time of the sample before it in its series is the same
  // sample stored twice: the first one read stays. The statement orders the
  // rows by time, so such rows are next to each other within a series.
  for (size_t i = 0; i < rows.size(); ++i) {
    const LumrinRow& r = rows[i];
    std::vector<protocol::Sample>& samples = *samplesOf[groupOf[i]];
    const int64_t ms = timePointMillis(r.timestamp);
    if (!samples.empty() && samples.back().timestamp == ms) continue;
    samples.push_back(protocol::Sample{std::bit_cast<double>(r.valueRaw), ms});
  }

  return out;
}

}  // namespace lpa
