// Cost of assembling read rows into the series of a remote-read answer:
// 1,000,000 rows over 1,000 series, interleaved as a time-ordered result
// delivers them. Reports nanoseconds and heap allocations per row.
//
//   build/bench/read_assembly_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "convert/series.h"

// The replaced operator new below is malloc-based, so freeing with free() is
// right; GCC cannot see that at the inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

// Every heap allocation of the process is counted.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using lpa::LumrinReadResponse;
using lpa::LumrinRow;
using lpa::SeriesLabels;

// Five labels per series, as scraped targets usually carry.
std::shared_ptr<SeriesLabels> seriesLabels(int i) {
  auto s = std::make_shared<SeriesLabels>();
  s->labels.set("__name__", "http_requests_total");
  s->labels.set("instance", "host-" + std::to_string(i % 100) + ".example.org:9100");
  s->labels.set("job", "node");
  s->labels.set("method", i % 2 ? "GET" : "POST");
  s->labels.set("path", "/api/v1/item/" + std::to_string(i));
  s->hash = "0123456789abcdef";
  return s;
}

// `shared`: the rows of one series share one label object, as the database
// reader hands them over; otherwise every row has an equal copy of its own.
LumrinReadResponse makeRows(int64_t rows, int series, bool shared) {
  std::vector<std::shared_ptr<SeriesLabels>> sets;
  for (int i = 0; i < series; ++i) sets.push_back(seriesLabels(i));
  LumrinReadResponse resp;
  resp.rows.reserve(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    LumrinRow row;
    const int s = static_cast<int>(r % series);
    row.series = shared ? sets[s] : std::make_shared<SeriesLabels>(*sets[s]);
    row.timestamp = lpa::TimePoint::fromMillis(1700000000000 + (r / series) * 15000);
    row.value = static_cast<double>(r);
    row.valueRaw = std::bit_cast<int64_t>(row.value);
    resp.rows.push_back(std::move(row));
  }
  return resp;
}

void assemble(benchmark::State& state, bool shared) {
  const int64_t rows = state.range(0);
  const int series = static_cast<int>(state.range(1));
  const LumrinReadResponse resp = makeRows(rows, series, shared);
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    auto out = lpa::responseToTimeseries(resp);
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    out = {};  // freeing the answer is not part of the assembly
    state.ResumeTiming();
  }
  const double n = static_cast<double>(rows) * static_cast<double>(state.iterations());
  state.counters["ns_per_row"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_row"] = static_cast<double>(allocations) / n;
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_AssembleSharedLabels(benchmark::State& state) { assemble(state, true); }
void BM_AssembleCopiedLabels(benchmark::State& state) { assemble(state, false); }

BENCHMARK(BM_AssembleSharedLabels)->Args({1000000, 1000})->Args({10000, 100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleCopiedLabels)->Args({1000000, 1000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
