// Write-path body handling on realistic remote-write bodies: decompression,
// decoding, row building, and the floor they are measured against (Snappy
// alone plus one pass over the protobuf tags). Counts heap allocations with a
// replaced operator new. BM_WholeOverFloor gives the ratio of the two from
// interleaved passes.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/alloc_tuning.h"
#include "app/write_admission.h"
#include "app/write_limits.h"
#include "convert/rows.h"
#include "lumrin/write_params.h"
#include "protocol/codec.h"
#include "support/counting_new.h"

using lpa::test::gAllocations;

namespace {

std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
std::string field(int f, const std::string& payload) {
  return varint(static_cast<uint64_t>(f) << 3 | 2) + varint(payload.size()) + payload;
}

struct Shape {
  int series;
  int samples;
};

// A body like one a scraping server sends: ten labels per series whose names
// and values look like real ones (5 to 40 bytes), samples 15 s apart.
std::string writeRequestBytes(Shape shape) {
  static const char* metrics[] = {"node_cpu_seconds_total", "http_requests_total", "container_memory_working_set_bytes",
                                  "process_resident_memory_bytes", "apiserver_request_duration_seconds_bucket"};
  static const char* modes[] = {"idle", "user", "system", "iowait", "softirq", "steal"};
  std::string out;
  for (int s = 0; s < shape.series; ++s) {
    std::string ts;
    auto label = [&ts](const std::string& n, const std::string& v) { ts += field(1, field(1, n) + field(2, v)); };
    label("__name__", metrics[s % 5]);
    label("cluster", "prod-eu-west-1");
    label("container", "node-exporter");
    label("env", "production");
    label("instance", "10.42." + std::to_string(s / 250) + "." + std::to_string(s % 250) + ":9100");
    label("job", "kubernetes-service-endpoints");
    label("mode", modes[s % 6]);
    label("namespace", "monitoring");
    label("pod", "node-exporter-" + std::to_string(100000 + s * 7919 % 900000) + "-x" + std::to_string(s % 97));
    label("region", "eu-west-1");
    for (int k = 0; k < shape.samples; ++k) {
      double v = 12345.678 + s * 0.5 + k;
      std::string sample(1, '\x09');
      sample.append(reinterpret_cast<const char*>(&v), 8);
      sample += '\x10' + varint(1700000000000ull + static_cast<uint64_t>(k) * 15000);
      ts += field(2, sample);
    }
    out += field(1, ts);
  }
  return out;
}

struct Body {
  std::string raw;
  std::string compressed;
  int64_t samples;
};

const Body& body(int which) {
  static const Body bodies[] = {
      {writeRequestBytes({2000, 1}), {}, 2000},
      {writeRequestBytes({500, 10}), {}, 5000},
  };
  static bool init = [] {
    for (auto& b : const_cast<Body(&)[2]>(bodies)) b.compressed = lpa::protocol::compressBody(b.raw);
    return true;
  }();
  (void)init;
  return bodies[which];
}

void report(benchmark::State& state, const Body& b, uint64_t allocs) {
  const auto perSample = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["time_per_sample"] = benchmark::Counter(static_cast<double>(b.samples), perSample);
  state.counters["allocs_per_sample"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations()) / static_cast<double>(b.samples);
  state.counters["bytes_in"] = static_cast<double>(b.compressed.size());
}

void BM_Decompress(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    auto r = lpa::protocol::decompressBody(b.compressed);
    benchmark::DoNotOptimize(r);
  }
  report(state, b, gAllocations - a0);
}

// The write path's decode: the one pass over the bytes into rows, within
// the allowance that admission gives it.
void BM_Decode(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  const uint64_t allowance = lpa::kOnePassBytesPerByte * b.raw.size() + lpa::kOnePassFirstBytes;
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    auto r = lpa::decodeUsualWrite(b.raw, allowance);
    benchmark::DoNotOptimize(r);
  }
  report(state, b, gAllocations - a0);
}

// Admission as the handler calls it: the decompression, the reservation in
// the write budget and the one pass.
void BM_Admit(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  lpa::ByteBudget memory(lpa::kWriteMemoryBudget);
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    auto r = lpa::admitWrite(b.compressed, memory);
    benchmark::DoNotOptimize(r);
  }
  report(state, b, gAllocations - a0);
}

// The full decoder into records, which the write path uses only for what
// the one-pass decode does not take (and for the errors).
void BM_DecodeRecords(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    auto r = lpa::protocol::decodeWriteRequest(b.raw);
    benchmark::DoNotOptimize(r);
  }
  report(state, b, gAllocations - a0);
}

// Everything the write path does with a body before the database, and
// releasing it after.
void BM_Whole(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    auto raw = lpa::protocol::decompressBody(b.compressed);
    auto rows = lpa::decodeToLumrinRequest(*raw);
    benchmark::DoNotOptimize(rows);
  }
  report(state, b, gAllocations - a0);
}

// The same and the encoded arguments of its database batch: everything the
// write path does with a body but the sending.
void BM_WholeToBatch(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  const std::vector<Oid> types = {114, 25, 1184, 701, 20};  // json, text, timestamptz, float8, int8
  lpa::lumrin::WriteBatchParams params;
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    auto raw = lpa::protocol::decompressBody(b.compressed);
    auto rows = lpa::decodeToLumrinRequest(*raw);
    auto st = params.build(types, rows->request);
    benchmark::DoNotOptimize(st);
    params.reset(8u << 20);
  }
  report(state, b, gAllocations - a0);
}

// The same through the records of the full decoder.
void BM_WholeViaRecords(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    auto raw = lpa::protocol::decompressBody(b.compressed);
    auto req = lpa::protocol::decodeWriteRequest(*raw);
    auto rows = lpa::writesToLumrinRequest(std::move(req).value());
    benchmark::DoNotOptimize(rows);
  }
  report(state, b, gAllocations - a0);
}

// The floor: Snappy into a buffer that already exists, and one walk over
// every tag of the message down to the label strings and sample values.
const uint8_t* skipVarint(const uint8_t* p) {
  while (*p++ & 0x80) {
  }
  return p;
}
uint64_t readVarint(const uint8_t*& p) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}
uint64_t walk(const uint8_t* p, const uint8_t* end, int depth) {
  uint64_t n = 0;
  while (p < end) {
    const uint64_t key = readVarint(p);
    ++n;
    switch (key & 7) {
      case 0:
        p = skipVarint(p);
        break;
      case 1:
        p += 8;
        break;
      case 2: {
        const uint64_t len = readVarint(p);
        if (depth < 2) n += walk(p, p + len, depth + 1);  // request > series > label/sample
        p += len;
        break;
      }
      default:
        p += 4;
    }
  }
  return n;
}

void BM_FloorSnappyAndWalk(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  std::string out(b.raw.size(), '\0');
  const uint64_t a0 = gAllocations;
  for (auto _ : state) {
    snappy::RawUncompress(b.compressed.data(), b.compressed.size(), out.data());
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    benchmark::DoNotOptimize(walk(p, p + out.size(), 0));
  }
  report(state, b, gAllocations - a0);
}

void BM_FloorSnappy(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  std::string out(b.raw.size(), '\0');
  for (auto _ : state) {
    snappy::RawUncompress(b.compressed.data(), b.compressed.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, b, 0);
}

void BM_FloorWalk(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.raw.data());
    benchmark::DoNotOptimize(walk(p, p + b.raw.size(), 0));
  }
  report(state, b, 0);
}

// Whole against floor, interleaved in one loop so both see the same machine
// state: each iteration times one floor pass and one whole pass.
void BM_WholeOverFloor(benchmark::State& state) {
  const Body& b = body(static_cast<int>(state.range(0)));
  std::string out(b.raw.size(), '\0');
  using C = std::chrono::steady_clock;
  C::duration floorTime{}, wholeTime{};
  uint64_t allocs = 0;
  for (auto _ : state) {
    const auto t0 = C::now();
    snappy::RawUncompress(b.compressed.data(), b.compressed.size(), out.data());
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    benchmark::DoNotOptimize(walk(p, p + out.size(), 0));
    const auto t1 = C::now();
    const uint64_t a0 = gAllocations;
    {
      auto raw = lpa::protocol::decompressBody(b.compressed);
      auto rows = lpa::decodeToLumrinRequest(*raw);
      benchmark::DoNotOptimize(rows);
    }
    allocs += gAllocations - a0;
    const auto t2 = C::now();
    floorTime += t1 - t0;
    wholeTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(b.samples);
  state.counters["floor_ns_per_sample"] = std::chrono::duration<double, std::nano>(floorTime).count() / n;
  state.counters["whole_ns_per_sample"] = std::chrono::duration<double, std::nano>(wholeTime).count() / n;
  state.counters["whole_over_floor"] =
      std::chrono::duration<double>(wholeTime).count() / std::chrono::duration<double>(floorTime).count();
  state.counters["allocs_per_sample"] = static_cast<double>(allocs) / n;
}

// Argument 0: 2,000 series of one sample; 1: 500 series of ten samples.
BENCHMARK(BM_Decompress)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Admit)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeRecords)->Arg(0)->Arg(1);
BENCHMARK(BM_Whole)->Arg(0)->Arg(1);
BENCHMARK(BM_WholeToBatch)->Arg(0)->Arg(1);
BENCHMARK(BM_WholeViaRecords)->Arg(0)->Arg(1);
BENCHMARK(BM_FloorSnappy)->Arg(0)->Arg(1);
BENCHMARK(BM_FloorWalk)->Arg(0)->Arg(1);
BENCHMARK(BM_FloorSnappyAndWalk)->Arg(0)->Arg(1);
BENCHMARK(BM_WholeOverFloor)->Arg(0)->Arg(1);

}  // namespace

// The heap is set up as the service sets it up, unless LPA_BENCH_DEFAULT_HEAP
// is set (to see what the setting is worth).
int main(int argc, char** argv) {
  if (std::getenv("LPA_BENCH_DEFAULT_HEAP") == nullptr) lpa::tuneAllocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
