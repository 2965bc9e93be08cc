// The metric objects, their registration under a prefix, and the
// consistency of what a reader sees while other threads observe.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace lpa::metrics {
namespace {

// EXPECT is used because ASSERT returns without a value and would not compile in a function that
// returns a vector. A failed gather is therefore recorded and the caller gets an empty list, which
// the check on fams below makes possible.
std::vector<std::string> familyNames(const Registry& r) {
  auto fams = r.gather();
  EXPECT_TRUE(fams.isOk()) << fams.error().text();
  std::vector<std::string> names;
  if (fams)
    for (const auto& f : *fams) names.push_back(f.name);
  return names;
}

// The result points into fams, so it is valid only while that vector lives and is not changed. A
// missing name gives nullptr, which callers must check before use.
const MetricFamily* find(const std::vector<MetricFamily>& fams, std::string_view name) {
  for (const auto& f : fams)
    if (f.name == name) return &f;
  return nullptr;
}

TEST(MetricNames, PrefixIsPutBeforeEverySuffix) {
  // The list is already in sorted order. Putting the same prefix before each name does not change
  // that order, so the list can be compared directly with the gathered names, for the empty prefix
  // too.
  const std::vector<std::string> suffixes = {"read_failed_total",         "read_latency_seconds",
                                             "read_lumrin_failed_total",  "read_lumrin_latency_seconds",
                                             "read_timeseries_samples",   "write_dropped_histograms_total",
                                             "write_failed_total",        "write_latency_seconds",
                                             "write_lumrin_failed_total", "write_lumrin_latency_seconds",
                                             "write_timeseries_samples"};
  for (std::string prefix : {"lumrin_prometheus_adapter_", "foo_", ""}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    Registry reg;
    AdapterMetrics objects;
    ASSERT_TRUE(registerAdapterMetrics(reg, objects, prefix).isOk());
    std::vector<std::string> want;
    for (const auto& s : suffixes) want.push_back(prefix + s);
    EXPECT_EQ(familyNames(reg), want);  // sorted by name
  }
}

TEST(MetricNames, KindsAndHelpTexts) {
  Registry reg;
  AdapterMetrics o;
  ASSERT_TRUE(registerAdapterMetrics(reg, o, "p_").isOk());
  auto fams = reg.gather();
  ASSERT_TRUE(fams.isOk());
  struct Want {
    const char* name;
    MetricType type;
    const char* help;
  };
  const Want table[] = {
      {"p_write_latency_seconds", MetricType::histogram, "How long it took to respond to write requests."},
      {"p_write_failed_total", MetricType::counter, "How many write request returned errors."},
      {"p_write_timeseries_samples", MetricType::summary, "How many samples each written timeseries has."},
      {"p_write_lumrin_latency_seconds", MetricType::histogram, "Latency for inserts to Lumrin."},
      {"p_write_lumrin_failed_total", MetricType::counter, "How many inserts to Lumrin failed."},
      {"p_write_dropped_histograms_total", MetricType::counter,
       "How many native histogram samples write requests carried; they are not stored."},
      {"p_read_latency_seconds", MetricType::histogram, "How long it took to respond to read requests."},
      {"p_read_failed_total", MetricType::counter, "How many read requests returned errors."},
      {"p_read_lumrin_latency_seconds", MetricType::histogram, "Latency for selects from Lumrin."},
      {"p_read_lumrin_failed_total", MetricType::counter, "How many selects from Lumrin failed."},
      {"p_read_timeseries_samples", MetricType::summary, "How many samples each returned timeseries has."},
  };
  // Families are looked up by name, so the table can keep its own order, writes before reads,
  // while gather returns them sorted.
  for (const auto& w : table) {
    SCOPED_TRACE(w.name);
    const MetricFamily* f = find(*fams, w.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, w.type);
    EXPECT_EQ(f->help, w.help);
    // Nothing has been observed yet, but each family must already show its one series without
    // labels.
    ASSERT_EQ(f->metrics.size(), 1u);
    EXPECT_TRUE(f->metrics[0].labels.empty());
    if (w.type == MetricType::histogram) {
      // Only the 11 finite bounds are listed here, from 0.005 to 10. The +Inf bucket is the
      // twelfth entry in a HistogramSnapshot, but it is left out of the gathered buckets.
      ASSERT_EQ(f->metrics[0].buckets.size(), 11u);
      EXPECT_EQ(f->metrics[0].buckets.front().upperBound, 0.005);
      EXPECT_EQ(f->metrics[0].buckets.back().upperBound, 10);
    }
  }
}

// The prefixes break the name rules in different ways: a digit first, a dash, a space, a letter
// outside ASCII and braces. Registration is all or nothing, so the registry must still be empty
// after the error.
TEST(MetricNames, InvalidPrefixFailsAndRegistersNothing) {
  for (std::string prefix : {"1abc_", "foo-bar_", "a b", "é_", "x{y}"}) {
    SCOPED_TRACE(prefix);
    Registry reg;
    AdapterMetrics o;
    Status st = registerAdapterMetrics(reg, o, prefix);
    ASSERT_FALSE(st.isOk());
    EXPECT_NE(st.error().text().find("invalid metric name"), std::string::npos) << st.error().text();
    EXPECT_TRUE(familyNames(reg).empty());
  }
  // ':' and a leading '_' are allowed.
  Registry reg;
  AdapterMetrics o;
  EXPECT_TRUE(registerAdapterMetrics(reg, o, "_ns:sub:").isOk());
}

// The refused attempt must leave b usable, since the same objects are then registered under y_.
// Two sets of 11 families make the 22.
TEST(MetricNames, SecondRegistrationOfTheSameNamesFails) {
  Registry reg;
  AdapterMetrics a, b;
  ASSERT_TRUE(registerAdapterMetrics(reg, a, "x_").isOk());
  EXPECT_FALSE(registerAdapterMetrics(reg, b, "x_").isOk());
  EXPECT_TRUE(registerAdapterMetrics(reg, b, "y_").isOk());
  EXPECT_EQ(familyNames(reg).size(), 22u);
}

TEST(MetricValues, SummaryOfSeriesWithTwoZeroAndFiveSamples) {
  Summary s;
  // The zero counts as an observation: it raises the count to 3 and leaves the sum at 7.
  for (double n : {2.0, 0.0, 5.0}) s.observe(n);
  EXPECT_EQ(s.count(), 3u);
  EXPECT_EQ(s.sum(), 7);
  // The same three as one, then none.
  s.observeMany(3, 7);
  // observeMany takes the count first and then the sum, so the call before this one doubles both
  // to 6 and 14. With zeros it changes nothing.
  s.observeMany(0, 0);
  EXPECT_EQ(s.count(), 6u);
  EXPECT_EQ(s.sum(), 14);
}

TEST(MetricValues, HistogramBucketsAreCumulativeWithInfLast) {
  Histogram h;
  // On a bound counts in that bucket; above 10 only in +Inf.
  for (double v : {0.001, 0.005, 0.0051, 0.3, 1.0, 9.99, 10.0, 11.0, 1000.0}) h.observe(v);
  const HistogramSnapshot s = h.snapshot();
  // 0.001 and 0.005 give the first 2, and 0.0051 makes it 3 in the next bucket. 0.3 brings index 6
  // to 4 and 1.0 brings index 7 to 5. 9.99 and 10.0 bring the bucket for 10 to 7, and the two
  // larger values appear only in the last entry, 9.
  const std::array<uint64_t, kBucketCount> want = {2, 3, 3, 3, 3, 3, 4, 5, 5, 5, 7, 9};
  EXPECT_EQ(s.cumulative, want);
  EXPECT_EQ(s.count, 9u);
  EXPECT_DOUBLE_EQ(s.sum, 0.001 + 0.005 + 0.0051 + 0.3 + 1.0 + 9.99 + 10.0 + 11.0 + 1000.0);
  // Reading does not disturb the values.
  EXPECT_EQ(h.snapshot().cumulative, want);
  // 0.02 lies between the second and third bounds, so index 2 grows from 3 to 4 while index 1
  // stays at 3.
  h.observe(0.02);
  EXPECT_EQ(h.count(), 10u);
  EXPECT_EQ(h.snapshot().cumulative[2], 4u);
  EXPECT_EQ(h.snapshot().cumulative[1], 3u);
}

TEST(MetricValues, CountersStartAtZeroAndGrow) {
  AdapterMetrics o;
  EXPECT_EQ(o.writeErrors.value(), 0);
  EXPECT_EQ(o.writeDuration.count(), 0u);
  EXPECT_EQ(o.readSamples.sum(), 0);
  o.writeLumrinErrors.inc();
  o.writeLumrinErrors.inc();
  EXPECT_EQ(o.writeLumrinErrors.value(), 2);
  EXPECT_EQ(o.readLumrinErrors.value(), 0);
}

// Every observation is 1.0 into bucket 1s or 0.001 into the first bucket, so
// a consistent read has sum == ones + 0.001 * smalls exactly enough to check,
// count == +Inf bucket, and counts that never go backwards.
TEST(MetricConcurrency, ReadsSeeOneConsistentSetOfObservations) {
  Histogram h;
  Summary s;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Adding t shifts the alternation, so neighbouring threads write different values at the
        // same step. kPerThread is even, so each thread writes exactly half of each value.
        const double v = (i + t) % 2 ? 1.0 : 0.001;
        h.observe(v);
        // Both branches add the same amount to count and sum, so the two are equal after every
        // complete call. A read that caught only half of an update would show them apart.
        if (i % 2) {
          s.observe(1);
        } else {
          s.observeMany(3, 3);
        }
      }
    });
  }
  std::vector<std::thread> readers;
  // Readers only count bad reads, and the main thread checks the total once they have ended.
  std::atomic<int> bad{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        const HistogramSnapshot snap = h.snapshot();
        const uint64_t smalls = snap.cumulative[0];
        const uint64_t ones = snap.cumulative[7] - snap.cumulative[0];
        // One observation missing from the sum would put it off by at least 0.001, ten times the
        // tolerance of 1e-4, which is there only for rounding.
        const bool ok =
            snap.cumulative.back() == snap.count && smalls + ones == snap.count &&
            std::fabs(snap.sum - (static_cast<double>(ones) + 0.001 * static_cast<double>(smalls))) < 1e-4 &&
            snap.count >= last && std::is_sorted(snap.cumulative.begin(), snap.cumulative.end());
        if (!ok) bad.fetch_add(1);
        last = snap.count;
        const SummarySnapshot ss = s.snapshot();
        if (ss.sum != static_cast<double>(ss.count)) bad.fetch_add(1);
      }
    });
  }
  // The writers are joined before done is set, so the readers keep checking for as long as
  // anything is written. Joining the readers first would never return, because they loop until
  // done is true.
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  const HistogramSnapshot fin = h.snapshot();
  EXPECT_EQ(fin.count, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(fin.cumulative.back(), fin.count);
  EXPECT_EQ(fin.cumulative[0], uint64_t{kThreads} * kPerThread / 2);
  // Two steps add 1 and 3, so on average each step adds 2: 6 times 20000 times 2 is 240000.
  EXPECT_EQ(s.count(), uint64_t{kThreads} * kPerThread * 2);
  EXPECT_EQ(s.sum(), kThreads * kPerThread * 2);
}

TEST(MetricConcurrency, CounterIncrementsAreNotLost) {
  Counter c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.inc();
    });
  for (auto& t : ts) t.join();
  // 8 threads times 10000 increments. Any update overwritten by another thread would leave the
  // total lower.
  EXPECT_EQ(c.value(), 80000);
}

}  // namespace
}  // namespace lpa::metrics
