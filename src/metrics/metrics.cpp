/*
 * Keeps counters, histograms and summaries that many threads update without locks, and turns them
 * into metric families when a collector is asked. Histograms and summaries share one two-half
 * store, in which an observation claims a place in the active half and a reader swaps the halves
 * to get a consistent set. Counters are single atomics. Registration builds a table of names and
 * pointers to these objects, checks the names, and hands the table to a collector that takes a
 * snapshot of each object in turn.
 */
#include "metrics/metrics.h"

#include <bit>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace lpa::metrics {

namespace {

// Adds to a double stored as its bit pattern. When another thread changes the value first, the
// failed exchange reloads `old`, so the sum is computed again from the current value and no
// addition is lost.
void addDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

// Observations go into the "hot" half without locks; a reader flips the
// halves, waits until every observation that started in the old hot half has
// finished, reads it, and folds it into the new hot half. The reader thus
// sees count, sum and buckets of exactly the observations started before the
// flip. Readers are serialised among themselves.
template <std::size_t NBuckets>
class HotCold {
 public:
  struct Values {
    uint64_t count = 0;
    double sum = 0;
    std::array<uint64_t, NBuckets> buckets{};  // not cumulative
  };

  void observe(std::size_t bucket, double v) { observeMany(bucket, 1, v); }

  // `count` observations in one bucket, their values adding up to `sum`.
  void observeMany(std::size_t bucket, uint64_t count, double sum) {
    // Without this return a zero count could still add to the sum, and no count would tell a
    // reader to wait for that addition.
    if (count == 0) return;
    // One atomic step both counts the observations as started and tells which half is hot. Were
    // these two steps, a flip could fall between them and the reader would wait on the wrong half.
    const uint64_t n = countAndHot_.fetch_add(count, std::memory_order_acq_rel);
    Half& h = halves_[n >> 63];
    // A summary has no buckets, so the index it passes is ignored.
    if constexpr (NBuckets > 0) h.buckets[bucket].fetch_add(count, std::memory_order_relaxed);
    addDouble(h.sumBits, sum);
    h.count.fetch_add(count, std::memory_order_release);  // marks these observations complete
  }

  Values read() const {
    std::lock_guard lk(readMu_);
    // Adding 2^63 flips the top bit, and any carry falls off the 64-bit word, so the started count
    // in the lower bits stays intact.
    const uint64_t n = countAndHot_.fetch_add(uint64_t{1} << 63, std::memory_order_acq_rel);
    const uint64_t started = n & ((uint64_t{1} << 63) - 1);
    Half& cold = halves_[n >> 63];
    Half& hot = halves_[(n >> 63) ^ 1];
    while (cold.count.load(std::memory_order_acquire) != started) std::this_thread::yield();

    // The acquire load that ended the wait pairs with the release in observeMany(), so the relaxed
    // loads here see every bucket and sum addition of the counted observations.
    Values v;
    v.count = started;
    v.sum = std::bit_cast<double>(cold.sumBits.load(std::memory_order_relaxed));
    for (std::size_t i = 0; i < NBuckets; ++i) v.buckets[i] = cold.buckets[i].load(std::memory_order_relaxed);

    // Fold the cold half into the hot one and clear it for the next flip.
    for (std::size_t i = 0; i < NBuckets; ++i) {
      hot.buckets[i].fetch_add(v.buckets[i], std::memory_order_relaxed);
      cold.buckets[i].store(0, std::memory_order_relaxed);
    }
    addDouble(hot.sumBits, v.sum);
    cold.sumBits.store(0, std::memory_order_relaxed);
    // Started counts are never reset, so the new hot half must inherit the old total. If 5
    // observations went to half 0, the flip makes half 1 hot and this adds 5 to it; after 2 more,
    // both the started count and half 1's count reach 7, and the next reader's wait can end.
    hot.count.fetch_add(started, std::memory_order_release);
    cold.count.store(0, std::memory_order_release);
    return v;
  }

 private:
  struct Half {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sumBits{0};  // a double, bit-cast (0 bits == 0.0)
    std::array<std::atomic<uint64_t>, NBuckets> buckets{};
  };

  mutable std::atomic<uint64_t> countAndHot_{0};  // top bit: index of the hot half
  // Mutable because read() is const for callers, yet it flips and folds the halves.
  mutable std::array<Half, 2> halves_{};
  mutable std::mutex readMu_;
};

// Bounds are inclusive: 0.005 falls in bucket 0, 0.3 in bucket 6 (up to 0.5), and 12 passes every
// bound and gets index 11.
std::size_t bucketIndex(double v) {
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i)
    if (v <= kLatencyBuckets[i]) return i;
  return kLatencyBuckets.size();  // +Inf (NaN too, as the usual clients do)
}

}  // namespace

struct Histogram::Impl {
  HotCold<kBucketCount> hc;
};

struct Summary::Impl {
  HotCold<0> hc;
};

void Counter::inc() { add(1); }
void Counter::add(uint64_t n) { count_.fetch_add(n, std::memory_order_relaxed); }

// A double holds whole numbers exactly up to 2^53; larger counts are rounded.
double Counter::value() const { return static_cast<double>(count_.load(std::memory_order_relaxed)); }

Histogram::Histogram() : impl_(std::make_unique<Impl>()) {}
Histogram::~Histogram() = default;
void Histogram::observe(double v) { impl_->hc.observe(bucketIndex(v), v); }
// count() and sum() each take their own snapshot, so two separate calls can describe different
// sets. Use snapshot() when the figures must agree.
uint64_t Histogram::count() const { return snapshot().count; }
double Histogram::sum() const { return snapshot().sum; }

HistogramSnapshot Histogram::snapshot() const {
  auto v = impl_->hc.read();
  HistogramSnapshot s;
  s.count = v.count;
  s.sum = v.sum;
  uint64_t acc = 0;
  // Running total over the separate buckets: 2, 0, 3 becomes 2, 2, 5.
  for (std::size_t i = 0; i < kBucketCount; ++i) s.cumulative[i] = acc += v.buckets[i];
  return s;
}

Summary::Summary() : impl_(std::make_unique<Impl>()) {}
Summary::~Summary() = default;
void Summary::observe(double v) { impl_->hc.observe(0, v); }
void Summary::observeMany(uint64_t count, double sum) { impl_->hc.observeMany(0, count, sum); }
uint64_t Summary::count() const { return snapshot().count; }
double Summary::sum() const { return snapshot().sum; }

SummarySnapshot Summary::snapshot() const {
  auto v = impl_->hc.read();
  return SummarySnapshot{v.count, v.sum};
}

bool validMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // A digit is accepted anywhere but first, so "a9" passes and "9a" does not.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

namespace {

// Exactly one of the three pointers is set. collect() treats an entry without a histogram or
// summary as a counter and dereferences that pointer unchecked.
struct Entry {
  std::string name;
  std::string help;
  MetricType type;
  const Histogram* histogram = nullptr;
  const Summary* summary = nullptr;
  const Counter* counter = nullptr;
};

class AdapterCollector final : public Collector {
 public:
  explicit AdapterCollector(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  std::vector<std::string> describe() const override {
    std::vector<std::string> names;
    for (const auto& e : entries_) names.push_back(e.name);
    return names;
  }

  Status collect(std::vector<MetricFamily>& out) const override {
    for (const auto& e : entries_) {
      MetricFamily f{e.name, e.help, e.type, {}};
      Metric m;
      if (e.histogram) {
        const HistogramSnapshot s = e.histogram->snapshot();
        m.sampleCount = s.count;
        m.sampleSum = s.sum;
        // Only the eleven finite bounds are listed; the +Inf value equals sampleCount.
        m.buckets.reserve(kLatencyBuckets.size());
        for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i)
          m.buckets.push_back({s.cumulative[i], kLatencyBuckets[i]});
      } else if (e.summary) {
        const SummarySnapshot s = e.summary->snapshot();
        m.sampleCount = s.count;
        m.sampleSum = s.sum;
      } else {
        m.value = e.counter->value();
      }
      f.metrics.reserve(1);
      f.metrics.push_back(std::move(m));
      out.push_back(std::move(f));
    }
    return {};
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace

Status registerAdapterMetrics(Registry& registry, AdapterMetrics& o, std::string_view prefix) {
  const std::string p(prefix);
  // These three helpers store the address of the metric, not a copy, so later observations show up
  // in each scrape.
  auto h = [&](const char* suffix, const char* help, const Histogram& x) {
    return Entry{p + suffix, help, MetricType::histogram, &x, nullptr, nullptr};
  };
  auto s = [&](const char* suffix, const char* help, const Summary& x) {
    return Entry{p + suffix, help, MetricType::summary, nullptr, &x, nullptr};
  };
  auto c = [&](const char* suffix, const char* help, const Counter& x) {
    return Entry{p + suffix, help, MetricType::counter, nullptr, nullptr, &x};
  };
  std::vector<Entry> entries = {
      h("write_latency_seconds", "How long it took to respond to write requests.", o.writeDuration),
      c("write_failed_total", "How many write request returned errors.", o.writeErrors),
      s("write_timeseries_samples", "How many samples each written timeseries has.", o.writeSamples),
      h("write_lumrin_latency_seconds", "Latency for inserts to Lumrin.", o.writeLumrinDuration),
      c("write_lumrin_failed_total", "How many inserts to Lumrin failed.", o.writeLumrinErrors),
      c("write_dropped_histograms_total",
        "How many native histogram samples write requests carried; they are not stored.",
        o.writeDroppedHistogramSamples),
      h("read_latency_seconds", "How long it took to respond to read requests.", o.readDuration),
      c("read_failed_total", "How many read requests returned errors.", o.readErrors),
      h("read_lumrin_latency_seconds", "Latency for selects from Lumrin.", o.readLumrinDuration),
      c("read_lumrin_failed_total", "How many selects from Lumrin failed.", o.readLumrinErrors),
      s("read_timeseries_samples", "How many samples each returned timeseries has.", o.readSamples),
  };
  // All names are checked before anything is registered, so a bad prefix leaves the registry
  // untouched.
  for (const auto& e : entries) {
    if (!validMetricName(e.name))
      return Error("metric name prefix \"" + p + "\" gives the invalid metric name \"" + e.name +
                   "\" (names must match [a-zA-Z_:][a-zA-Z0-9_:]*)");
  }
  return registry.registerCollector(std::make_shared<AdapterCollector>(std::move(entries)));
}

}  // namespace lpa::metrics
