// Scrapes of /metrics from the real adapter binary over loopback HTTP: the
// text body goes through promtool, the protocol-buffer body through an
// independent decoder (python3 with the protobuf runtime).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/process_util.h"
#include "support/gunzip.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/write_body.h"

// Starts the adapter binary as a child process, scrapes /metrics over loopback HTTP and checks
// status, headers and body. Where an outside tool judges the result, the body is written to a
// temporary directory and handed to promtool or python3 through run(), whose exit status and
// captured output are then asserted. Each test starts its own process, so counters begin at zero
// and exact values can be expected. The order of requests inside a test matters, because a scrape
// shows up in the counters only from the next scrape on.
extern char** environ;

namespace lpa::testing::metrics_scrape {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so an expectation of empty output means
// something only next to a check of the exit status.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes on return, which flushes the data before a child process is started to read
// the file.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Runs argv with stdin from /dev/null (or `input`), stdout and stderr
// into `output`; returns the exit status or -1.
int run(const std::vector<std::string>& argv, const fs::path& output, const fs::path* input = nullptr) {
  std::vector<char*> cargv;
  // The pointers borrow from the strings in argv, which stay alive because run() waits for the
  // child before it returns. argv must not be empty, and its first element must be a path, since
  // posix_spawn does not search PATH.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions are carried out in order, so descriptor 1 is already the output file here.
  // Duplicating it instead of opening the file twice gives both streams one shared offset, so
  // neither overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // An exit status lies between 0 and 255, so -1 cannot be mistaken for one. It also covers a
  // child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The adapter binary serving on a loopback port of its own choosing, killed
// at the end.
class Adapter {
 public:
  // Port 0 lets the kernel choose a free port, which waitForPort() then finds out. If the process
  // cannot be started, port_ stays 0, and that is what running() tests; so each test asserts
  // running() before it sends a request.
  explicit Adapter(std::vector<std::string> extraArgs) {
    test::ProcessSpec launch;
    launch.args = {"-web.listen-address", "127.0.0.1:0"};
    launch.args.insert(launch.args.end(), extraArgs.begin(), extraArgs.end());
    proc_ = test::Process::start(launch);
    if (proc_) port_ = proc_->waitForPort();
  }

  bool running() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string log() const { return proc_ ? proc_->stderrText() : std::string("cannot start " LPA_BINARY_PATH); }

 private:
  std::unique_ptr<test::Process> proc_;
  uint16_t port_ = 0;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A failed exchange returns the default Response with status 0, so the status checks of the
// callers fail without a separate error path. When a header name occurs twice, the later value
// replaces the earlier one.
Response get(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
  std::string extra;
  for (const auto& [k, v] : headers) extra += k + ": " + v + "\r\n";
  Response r;
  auto raw = test::exchange(port, test::simpleRequest("GET", target, extra));
  if (!raw) return r;
  r.status = raw->status;
  for (auto& [name, value] : raw->headers) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::move(value);
  }
  r.body = std::move(raw->body);
  return r;
}

// The names are kept without a prefix so that the tests for the default prefix and for a prefix
// from the command line can share the list.
const char* const kSuffixes[] = {"write_latency_seconds",
                                 "write_failed_total",
                                 "write_timeseries_samples",
                                 "write_lumrin_latency_seconds",
                                 "write_lumrin_failed_total",
                                 "read_latency_seconds",
                                 "read_failed_total",
                                 "read_lumrin_latency_seconds",
                                 "read_lumrin_failed_total",
                                 "read_timeseries_samples",
                                 "write_dropped_histograms_total"};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(MetricsScrape, TextScrapePassesPromtoolAndShowsZeroedMetrics) {
  Adapter a({});
  ASSERT_TRUE(a.running()) << a.log();
  Response r = get(a.port(), "/metrics");
  EXPECT_EQ(r.status, 200);
  // operator[] inserts an empty value for a missing header, which simply fails the comparison.
  // Absence itself has to be tested with count(), as for content-encoding.
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  // The leading newline and the trailing space make the whole name match:
  // "write_timeseries_samples" cannot be satisfied by a longer name that begins the same way.
  for (const char* s : kSuffixes)
    EXPECT_TRUE(contains(r.body, std::string("\n# TYPE lumrin_prometheus_adapter_") + s + " ")) << s;
  // The in-flight gauge reads 1 because the scrape that reports it is itself still being served.
  // The counters must be present with 0 before anything has happened.
  for (const char* line :
       {"lumrin_prometheus_adapter_write_failed_total 0\n", "lumrin_prometheus_adapter_read_failed_total 0\n",
        "lumrin_prometheus_adapter_write_latency_seconds_bucket{le=\"+Inf\"} 0\n",
        "lumrin_prometheus_adapter_write_timeseries_samples_count 0\n",
        "promhttp_metric_handler_requests_total{code=\"500\"} 0\n", "promhttp_metric_handler_requests_in_flight 1\n",
        "# TYPE process_cpu_seconds_total counter\n", "# TYPE process_start_time_seconds gauge\n",
        "# TYPE lumrin_prometheus_adapter_runtime_threads gauge\n"}) {
    EXPECT_TRUE(contains(r.body, line)) << line;
  }

  testing::TempDir dir("lpa-metrics");
  writeFile(dir.file("body"), r.body);
  const fs::path in = dir.file("body");
  const int rc = run({"/usr/bin/promtool", "check", "metrics"}, dir.file("out"), &in);
  EXPECT_EQ(rc, 0) << readFile(dir.file("out"));
  EXPECT_EQ(readFile(dir.file("out")), "");  // no lint findings either

  // The first scrape is counted once it has ended.
  Response again = get(a.port(), "/metrics");
  EXPECT_TRUE(contains(again.body, "promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
}

TEST(MetricsScrape, GzipWhenAcceptEncodingAsksForIt) {
  Adapter a({});
  ASSERT_TRUE(a.running()) << a.log();
  Response z = get(a.port(), "/metrics", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.headers["content-encoding"], "gzip");
  EXPECT_EQ(z.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The body is unpacked before it is searched, so the test also shows that the compressed bytes
  // hold the normal text format.
  const std::string body = gunzip(z.body);
  EXPECT_TRUE(contains(body, "# TYPE lumrin_prometheus_adapter_read_latency_seconds histogram\n")) << body;
}

TEST(MetricsScrape, PrefixFromTheCommandLine) {
  for (std::string prefix : {"foo_", ""}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    // The form with "=" keeps flag and value in one argument, so the empty prefix is passed as an
    // explicit empty value.
    Adapter a({"-metrics.export.prefix=" + prefix});
    ASSERT_TRUE(a.running()) << a.log();
    ASSERT_EQ(get(a.port(), "/").status, 200);  // a request, so that requests by route show
    Response r = get(a.port(), "/metrics");
    ASSERT_EQ(r.status, 200);
    for (const char* s : kSuffixes) EXPECT_TRUE(contains(r.body, "\n# TYPE " + prefix + s + " ")) << s;
    // The run-time figures and the requests by route carry the same prefix.
    EXPECT_TRUE(contains(r.body, "\n# TYPE " + prefix + "runtime_threads gauge\n"));
    EXPECT_TRUE(contains(r.body, "\n# TYPE " + prefix + "http_requests_total counter\n"));
    // Neither the default prefix nor "lpa_" may remain anywhere in the body, which catches a
    // metric whose name was put together without the configured prefix.
    EXPECT_FALSE(contains(r.body, "lumrin_prometheus_adapter_"));
    EXPECT_FALSE(contains(r.body, "lpa_"));
  }
}

// The value of the series `series` (name and labels as exposed), or -1.
double sampleValue(const std::string& body, const std::string& series) {
  std::istringstream lines(body);
  for (std::string l; std::getline(lines, l);) {
    // The space after the name is required, so asking for "x_total" matches neither "x_total_more
    // 5" nor "x_total{code=\"200\"} 5". A labelled series has to be given with its labels exactly
    // as exposed.
    if (l.size() > series.size() && l.compare(0, series.size(), series) == 0 && l[series.size()] == ' ')
      return std::stod(l.substr(series.size() + 1));
  }
  // Counts are not negative, so -1 tells a missing series from one that is present with the value
  // 0.
  return -1;
}

TEST(MetricsScrape, RequestsAreCountedByRouteAndStatusAndErrorsAsFailed) {
  // The one endpoint is a port that nobody listens on: every database call
  // fails at once.
  testing::TempDir dir("lpa-metrics");
  const std::string yaml = "lumrin_endpoints:\n" + test::endpointYaml("127.0.0.1", freePort(), "u", "p", "s");
  auto a = test::startAdapterOnConfig(dir.file("adapter.yml"), yaml);
  ASSERT_NE(a, nullptr);
  const uint16_t port = a->waitForPort();
  ASSERT_NE(port, 0) << a->stderrText();

  protocol::WriteRequest wr;
  auto& ts = wr.timeseries.emplace_back();
  ts.labels = {{"__name__", "m"}};
  ts.samples = {{1.0, 1700000000000}};
  testing::write::HttpClient c(port);
  // Bodies that are not snappy are rejected with 400 before the database is involved, so they
  // raise the general failure counter but not the one for database failures.
  EXPECT_EQ(c.post("/write", "not snappy").status, 400);
  EXPECT_EQ(c.post("/write", testing::write::snappyWriteBody(wr)).status, 500);  // the database is unreachable
  EXPECT_EQ(c.post("/write", testing::write::snappyWriteBody(wr)).status, 500);
  EXPECT_EQ(c.post("/read", "not snappy").status, 400);
  EXPECT_EQ(c.post("/", "").status, 200);
  EXPECT_EQ(c.post("/anything", "").status, 200);  // the landing page's route
  EXPECT_EQ(c.post("//write", "").status, 301);    // answered by the router, no route's
  // A body over the front end's limit is refused before any handler runs,
  // and still counted as a failed write.
  auto big = lpa::test::exchange(port, lpa::test::simpleRequest("POST", "/write", "Content-Length: 40000000\r\n"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 413);
  // This scrape exists to be counted: the next one shows it as one 200 for /metrics, while not yet
  // counting itself.
  EXPECT_EQ(get(port, "/metrics").status, 200);

  const Response r = get(port, "/metrics");
  ASSERT_EQ(r.status, 200);
  const std::string p = "lumrin_prometheus_adapter_";
  // Four failed writes are one 400, two 500 and one 413. Only the two 500 responses reached the
  // database step, hence 2 for write_lumrin_failed_total below.
  EXPECT_EQ(sampleValue(r.body, p + "write_failed_total"), 4) << r.body;
  EXPECT_EQ(sampleValue(r.body, p + "read_failed_total"), 1) << r.body;
  EXPECT_EQ(sampleValue(r.body, p + "write_lumrin_failed_total"), 2) << r.body;
  EXPECT_EQ(sampleValue(r.body, p + "write_timeseries_samples_count"), 0) << r.body;  // nothing stored
  // The handler label holds the route and not the requested path, so the requests to "/" and
  // "/anything" add up to 2 under "/".
  const std::pair<const char*, double> series[] = {
      {"{code=\"400\",handler=\"/write\"}", 1}, {"{code=\"500\",handler=\"/write\"}", 2},
      {"{code=\"413\",handler=\"/write\"}", 1}, {"{code=\"400\",handler=\"/read\"}", 1},
      {"{code=\"200\",handler=\"/\"}", 2},      {"{code=\"200\",handler=\"/metrics\"}", 1},
  };
  for (const auto& [labels, want] : series)
    EXPECT_EQ(sampleValue(r.body, p + "http_requests_total" + labels), want) << labels << "\n" << r.body;
  EXPECT_TRUE(contains(r.body, "# HELP " + p + "http_requests_total " +
                                   "How many HTTP requests were answered, by route and status code.\n"));
  // No other series in the family: the redirect reached no route.
  std::istringstream lines(r.body);
  int family = 0;
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(p + "http_requests_total{", 0) == 0) ++family;
  // Six is the number of rows in the table above. An extra series, for instance one with code 301,
  // would make the count 7 even though each listed value still matched.
  EXPECT_EQ(family, 6) << r.body;

  // Labelled series pass the linter as well.
  writeFile(dir.file("body"), r.body);
  const fs::path in = dir.file("body");
  EXPECT_EQ(run({"/usr/bin/promtool", "check", "metrics"}, dir.file("out"), &in), 0) << readFile(dir.file("out"));
  EXPECT_EQ(readFile(dir.file("out")), "");
}

TEST(MetricsScrape, InvalidPrefixStopsStartup) {
  // A metric name may not start with a digit and may not contain a hyphen; each prefix breaks one
  // of these rules.
  for (std::string prefix : {"1x_", "bad-prefix_"}) {
    SCOPED_TRACE(prefix);
    testing::TempDir dir("lpa-metrics");
    // run() returns only when the process ends, so the adapter has to exit by itself for the test
    // to go on. Its log is read from the output file because run() sends stderr there too.
    const int rc = run({LPA_BINARY_PATH, "-web.listen-address", "127.0.0.1:" + std::to_string(freePort()),
                        "-metrics.export.prefix", prefix},
                       dir.file("out"));
    const std::string log = readFile(dir.file("out"));
    EXPECT_NE(rc, 0) << log;
    EXPECT_TRUE(contains(log, "level=error msg=\"Error registering metrics\"")) << log;
    EXPECT_TRUE(contains(log, "invalid metric name")) << log;
    // The absence of these two messages shows that the bad prefix is reported before the adapter
    // reads its configuration or starts to listen.
    EXPECT_FALSE(contains(log, "Listening ...")) << log;
    EXPECT_FALSE(contains(log, "Reading configuration")) << log;
  }
}

TEST(MetricsScrape, DelimitedProtobufDecodesIndependently) {
  Adapter a({"-metrics.export.prefix=p_"});
  ASSERT_TRUE(a.running()) << a.log();
  // The protocol-buffer type has the highest q value, 0.7 against 0.3 and 0.1, so it must win the
  // negotiation over plain text.
  Response r = get(a.port(), "/metrics",
                   {{"Accept",
                     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
                     "text/plain;version=0.0.4;q=0.3,*/*;q=0.1"},
                    {"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"],
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  ASSERT_EQ(r.headers["content-encoding"], "gzip");

  testing::TempDir dir("lpa-metrics");
  writeFile(dir.file("body.bin"), gunzip(r.body));
  const int rc = run({"/usr/bin/python3", std::string(LPA_SOURCE_DIR) + "/tests/integration/fixtures/metrics_decode.py",
                      dir.file("body.bin")},
                     dir.file("out"));
  const std::string out = readFile(dir.file("out"));
  ASSERT_EQ(rc, 0) << out;
  // The scrape counter for code 200 is still 0.0 here, because this body was produced by the first
  // scrape, before that scrape ended.
  for (const char* line : {
           "FAMILY promhttp_metric_handler_requests_total COUNTER Total number of scrapes by HTTP status code.\n",
           "METRIC promhttp_metric_handler_requests_total code=200 counter=0.0\n",
           "METRIC promhttp_metric_handler_requests_total code=503 counter=0.0\n",
           "FAMILY p_write_latency_seconds HISTOGRAM How long it took to respond to write requests.\n",
           "METRIC p_write_latency_seconds - count=0 sum=0.0 "
           "buckets=0.005:0;0.01:0;0.025:0;0.05:0;0.1:0;0.25:0;0.5:0;1.0:0;2.5:0;5.0:0;10.0:0\n",
           "FAMILY p_write_timeseries_samples SUMMARY How many samples each written timeseries has.\n",
           "METRIC p_write_timeseries_samples - count=0 sum=0.0\n",
           "FAMILY p_read_lumrin_failed_total COUNTER How many selects from Lumrin failed.\n",
           "METRIC p_read_lumrin_failed_total - counter=0.0\n",
           "FAMILY process_open_fds GAUGE Number of open file descriptors.\n",
       }) {
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  }
  // Families arrive sorted by name.
  std::vector<std::string> names;
  std::istringstream lines(out);
  // "FAMILY " is 7 characters long and the name runs to the next space. In "FAMILY
  // process_open_fds GAUGE ..." that space is at index 23, so 16 characters are taken. The sort
  // check is about these names only.
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("FAMILY ", 0) == 0) names.push_back(l.substr(7, l.find(' ', 7) - 7));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A lower bound rather than an exact number, so that an added metric does not break the test.
  EXPECT_GE(names.size(), 10u + 7u + 2u);
}

}  // namespace
}  // namespace lpa::testing::metrics_scrape
