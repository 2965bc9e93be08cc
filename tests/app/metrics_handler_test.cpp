// The /metrics handler over an in-memory request and response.
#include "app/metrics_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "support/gunzip.h"
#include "support/memory_http.h"

namespace lpa::metrics {
namespace {

using lpa::testing::gunzip;

using lpa::testing::RecordingWriter;

// Registers like a normal collector but fails when gathered, which forces the handler's error
// path.
class FailingCollector final : public Collector {
 public:
  std::vector<std::string> describe() const override { return {"broken"}; }
  Status collect(std::vector<MetricFamily>&) const override { return Error("reading broken: no such file"); }
};

// A registry and handler of its own for each test, so counts start from zero. The handler is
// declared last and so destroyed first, before the objects it was made from.
struct Fixture {
  Registry registry;
  AdapterMetrics objects;
  ScrapeMetrics scrapes;
  http::Handler handler;
  Fixture() {
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a constructor. The
    // prefix "t_" shows up in the adapter's metric names; the promhttp names carry none.
    EXPECT_TRUE(registerAdapterMetrics(registry, objects, "t_").isOk());
    EXPECT_TRUE(registry.registerCollector(makeScrapeCollector(scrapes)).isOk());
    handler = makeMetricsHandler(registry, scrapes);
  }
  // Runs the handler once on a fresh request and writer. Counters live in the fixture, so a later
  // scrape sees the earlier ones.
  RecordingWriter scrape(std::map<std::string, std::string> headers = {}) {
    lpa::testing::MemoryRequest r;
    r.targetText = "/metrics";
    r.headers = std::move(headers);
    RecordingWriter w;
    handler(w, r);
    return w;
  }
};

// A scrape sees itself in flight (1) but not yet among the finished requests (200 still 0); the
// second scrape then shows the first as 1. Metrics without observations must appear too, at zero.
TEST(MetricsHandler, PlainScrapeShowsZeroValuesAndCountsItself) {
  Fixture f;
  RecordingWriter w = f.scrape();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(w.headers.count("Content-Encoding"), 0u);
  for (const char* line : {"t_write_latency_seconds_bucket{le=\"+Inf\"} 0\n", "t_write_failed_total 0\n",
                           "t_read_timeseries_samples_count 0\n", "promhttp_metric_handler_requests_in_flight 1\n",
                           "promhttp_metric_handler_requests_total{code=\"200\"} 0\n",
                           "promhttp_metric_handler_requests_total{code=\"500\"} 0\n",
                           "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"}) {
    EXPECT_NE(w.body.find(line), std::string::npos) << line << "\n" << w.body;
  }
  // Three observations give a sum of 2 + 0 + 5 = 7 and a count of 3; the zero adds to the count
  // only.
  f.objects.writeSamples.observe(2);
  f.objects.writeSamples.observe(0);
  f.objects.writeSamples.observe(5);
  RecordingWriter again = f.scrape();
  EXPECT_NE(again.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos);
  EXPECT_NE(again.body.find("t_write_timeseries_samples_sum 7\nt_write_timeseries_samples_count 3\n"),
            std::string::npos);
  // The gauge must be back at zero once the handler has returned.
  EXPECT_EQ(f.scrapes.inFlight.load(), 0);
}

TEST(MetricsHandler, GzipOnlyWhenAsked) {
  Fixture f;
  const std::string plain = f.scrape().body;
  RecordingWriter z = f.scrape({{"accept-encoding", "gzip, deflate"}});
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.headers["Content-Encoding"], "gzip");
  EXPECT_EQ(z.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::string body = gunzip(z.body);
  EXPECT_NE(body.find("# TYPE t_write_latency_seconds histogram\n"), std::string::npos) << body;
  // The 1 is the plain scrape made before; the compressed one has not counted itself yet.
  EXPECT_NE(body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos);
}

// The client accepts both formats, and protobuf wins with q=0.7 over 0.3 for text.
TEST(MetricsHandler, ProtobufWhenAccepted) {
  Fixture f;
  RecordingWriter w =
      f.scrape({{"accept",
                 "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
                 "text/plain;version=0.0.4;q=0.3"}});
  EXPECT_EQ(w.headers["Content-Type"],
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  ASSERT_FALSE(w.body.empty());
  // The first message is the first family by name.
  const size_t len = static_cast<unsigned char>(w.body[0]);
  // In the delimited form a varint length precedes each message. Below 0x80 it takes a single
  // byte, so the message starts at offset 1; the fixed offsets below rely on that, hence ASSERT.
  ASSERT_LT(len, 0x80u);
  const std::string first = "promhttp_metric_handler_requests_in_flight";
  // 0x0a is field 1 with wire type 2 (1 * 8 + 2 = 10). The next byte is the name's length, 42
  // here, and the name itself starts at offset 3.
  EXPECT_EQ(w.body.substr(1, 2), std::string("\x0a") + static_cast<char>(first.size()));  // field 1, name
  EXPECT_EQ(w.body.substr(3, first.size()), first);
}

TEST(MetricsHandler, GatheringFailureAnswers500AndIsCounted) {
  Fixture f;
  // Added after the handler was made, and still gathered by it, so the handler must work on the
  // fixture's registry and not on a copy.
  ASSERT_TRUE(f.registry.registerCollector(std::make_shared<FailingCollector>()).isOk());
  RecordingWriter w = f.scrape();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8");
  // The whole body is compared: the error replaces the metrics, with none of the healthy families
  // mixed in.
  EXPECT_EQ(w.body, "An error has occurred while serving metrics:\n\nreading broken: no such file\n");
  EXPECT_EQ(f.scrapes.code500.value(), 1);
  EXPECT_EQ(f.scrapes.code200.value(), 0);
  // The failure path has to take the request off the gauge as well.
  EXPECT_EQ(f.scrapes.inFlight.load(), 0);
}

TEST(MetricsHandler, StandardCollectorsCarryProcessAndRuntimeFigures) {
  ScrapeMetrics scrapes;
  Registry registry;
  ASSERT_TRUE(registerStandardCollectors(registry, scrapes, "p_").isOk());
  EXPECT_FALSE(registerStandardCollectors(registry, scrapes, "p_").isOk());  // each name once
  auto fams = registry.gather();
  ASSERT_TRUE(fams.isOk()) << fams.error().text();
  std::map<std::string, const MetricFamily*> byName;
  // The pointers lead into *fams, which must stay alive and unchanged while byName is used.
  for (const auto& fam : *fams) byName[fam.name] = &fam;
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
        "p_runtime_threads", "p_runtime_heap_in_use_bytes", "promhttp_metric_handler_requests_total"}) {
    // A map holds a name at most once, so this tests presence, not duplicates.
    EXPECT_EQ(byName.count(name), 1u) << name;
  }
  EXPECT_GT(byName["process_open_fds"]->metrics[0].value, 2);  // at least stdin, stdout, stderr
  EXPECT_GT(byName["process_resident_memory_bytes"]->metrics[0].value, 1e5);
  EXPECT_GE(byName["p_runtime_threads"]->metrics[0].value, 1);
  EXPECT_EQ(byName["process_cpu_seconds_total"]->type, MetricType::counter);
  const double start = byName["process_start_time_seconds"]->metrics[0].value;
  // The start time is in Unix seconds. The lower bound, a time in 2017, rules out a value counted
  // from boot or in another unit such as ticks.
  EXPECT_GT(start, 1.5e9);
  // time() drops the fraction of a second, so a process started at 100.9 may be compared with 100;
  // the 1 makes up for that.
  EXPECT_LE(start, static_cast<double>(time(nullptr)) + 1);
}

// The figures are shared by the scrapes of one second, never kept longer:
// descriptors opened after a scrape show in one a second later.
TEST(MetricsHandler, ProcessFiguresAreAtMostASecondOld) {
  ScrapeMetrics scrapes;
  Registry registry;
  ASSERT_TRUE(registerStandardCollectors(registry, scrapes, "p_").isOk());
  // The lambda returns a double, so it cannot use ASSERT; a missing family is reported with
  // ADD_FAILURE and read as 0.
  auto openFds = [&registry] {
    auto fams = registry.gather();
    EXPECT_TRUE(fams.isOk());
    for (const auto& fam : *fams)
      if (fam.name == "process_open_fds") return fam.metrics[0].value;
    ADD_FAILURE() << "no process_open_fds";
    return 0.0;
  };
  const double before = openFds();
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Longer than the one second for which figures are shared; without the wait the second reading
  // could repeat the first and miss the new descriptors.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const double after = openFds();
  for (int fd : fds) ::close(fd);
  // At least 16 more, not exactly, so a descriptor opened elsewhere in the process does not fail
  // the test.
  EXPECT_GE(after, before + 16);
}

}  // namespace
}  // namespace lpa::metrics
