// A labelled counter family: one counter per set of label values, collected
// as one counter family whose series the registry sorts.
#include "metrics/counter_family.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/exposition.h"

namespace lpa::metrics {
namespace {

TEST(CounterFamily, OneSeriesPerLabelValuesInTextExposition) {
  Registry reg;
  auto fam =
      std::make_shared<CounterFamily>("p_attempts_total", "Attempts.", std::vector<std::string>{"endpoint", "outcome"});
  ASSERT_TRUE(reg.registerCollector(fam).isOk());
  Counter& bOk = fam->withLabels({"b:5432", "ok"});
  fam->withLabels({"a:5432", "error"});  // made, never counted: shows as 0
  bOk.inc();
  bOk.inc();
  fam->withLabels({"b:5432", "ok"}).inc();  // the same counter again
  fam->withLabels({"a:5432", "timeout"}).inc();

  auto fams = reg.gather();
  ASSERT_TRUE(fams.isOk()) << fams.error().text();
  std::string out;
  writeText(out, *fams);
  EXPECT_EQ(out,
            "# HELP p_attempts_total Attempts.\n"
            "# TYPE p_attempts_total counter\n"
            "p_attempts_total{endpoint=\"a:5432\",outcome=\"error\"} 0\n"
            "p_attempts_total{endpoint=\"a:5432\",outcome=\"timeout\"} 1\n"
            "p_attempts_total{endpoint=\"b:5432\",outcome=\"ok\"} 3\n");

  // Its name is taken in the registry like any other.
  EXPECT_FALSE(
      reg.registerCollector(std::make_shared<CounterFamily>("p_attempts_total", "x", std::vector<std::string>{"a"}))
          .isOk());
}

TEST(CounterFamily, ConcurrentFirstUseMakesOneCounter) {
  CounterFamily fam("c_total", "C.", {"k"});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) fam.withLabels({std::string("v") + std::to_string(i % 3)}).inc();
    });
  }
  for (auto& t : ts) t.join();
  std::vector<MetricFamily> out;
  ASSERT_TRUE(fam.collect(out).isOk());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].metrics.size(), 3u);
  double total = 0;
  for (const auto& m : out[0].metrics) total += m.value;
  EXPECT_EQ(total, 8000);
}

}  // namespace
}  // namespace lpa::metrics
