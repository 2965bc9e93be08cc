// Scrapes of /metrics from the real adapter binary over loopback HTTP: the
// text body goes through promtool, the protocol-buffer body through an
// independent decoder (python3 with the protobuf runtime).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "integration/process_util.h"
#include "support/write_body.h"
#include "support/gunzip.h"

extern char** environ;

namespace lpa::testing::metrics_scrape {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lpa-metrics-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Runs argv with stdin from /dev/null (or `input`), stdout and stderr
// into `output`; returns the exit status or -1.
int run(const std::vector<std::string>& argv, const fs::path& output, const fs::path* input = nullptr) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool canConnect(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// The adapter binary serving on a loopback port, killed at the end.
class Adapter {
 public:
  explicit Adapter(std::vector<std::string> extraArgs) {
    // A port found free may be taken again before the adapter binds it:
    // then the adapter ends at once and another port is tried.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = freePort();
      std::vector<std::string> args = {LPA_BINARY_PATH, "-web.listen-address", "127.0.0.1:" + std::to_string(port_)};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      if (start(args)) break;
    }
  }
  ~Adapter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string log() const { return readFile(dir_.path / "stderr"); }

 private:
  bool start(const std::vector<std::string>& args) {
    std::vector<char*> cargv;
    for (const auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const std::string err = (dir_.path / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // Wait for the listener, or for the process to end (port taken).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return false;
      if (canConnect(port_)) {
        pid_ = pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return false;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

Response get(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(s, buf, parser);
  Response r;
  const auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = msg.body();
  return r;
}

const char* const kSuffixes[] = {"write_latency_seconds",        "write_failed_total",
                                 "write_timeseries_samples",     "write_lumrin_latency_seconds",
                                 "write_lumrin_failed_total",    "read_latency_seconds",
                                 "read_failed_total",            "read_lumrin_latency_seconds",
                                 "read_lumrin_failed_total",     "read_timeseries_samples"};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(MetricsScrape, TextScrapePassesPromtoolAndShowsZeroedMetrics) {
  Adapter a({});
  ASSERT_TRUE(a.running()) << a.log();
  Response r = get(a.port(), "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  for (const char* s : kSuffixes) EXPECT_TRUE(contains(r.body, std::string("\n# TYPE lumrin_prometheus_adapter_") + s + " "))
      << s;
  for (const char* line : {"lumrin_prometheus_adapter_write_failed_total 0\n",
                           "lumrin_prometheus_adapter_read_failed_total 0\n",
                           "lumrin_prometheus_adapter_write_latency_seconds_bucket{le=\"+Inf\"} 0\n",
                           "lumrin_prometheus_adapter_write_timeseries_samples_count 0\n",
                           "promhttp_metric_handler_requests_total{code=\"500\"} 0\n",
                           "promhttp_metric_handler_requests_in_flight 1\n", "# TYPE process_cpu_seconds_total counter\n",
                           "# TYPE process_start_time_seconds gauge\n", "# TYPE lumrin_prometheus_adapter_runtime_threads gauge\n"}) {
    EXPECT_TRUE(contains(r.body, line)) << line;
  }

  TempDir dir;
  writeFile(dir.path / "body", r.body);
  const fs::path in = dir.path / "body";
  const int rc = run({"/usr/bin/promtool", "check", "metrics"}, dir.path / "out", &in);
  EXPECT_EQ(rc, 0) << readFile(dir.path / "out");
  EXPECT_EQ(readFile(dir.path / "out"), "");  // no lint findings either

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
  const std::string body = gunzip(z.body);
  EXPECT_TRUE(contains(body, "# TYPE lumrin_prometheus_adapter_read_latency_seconds histogram\n")) << body;
}

TEST(MetricsScrape, PrefixFromTheCommandLine) {
  for (std::string prefix : {"foo_", ""}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    Adapter a({"-metrics.export.prefix=" + prefix});
    ASSERT_TRUE(a.running()) << a.log();
    ASSERT_EQ(get(a.port(), "/").status, 200);  // a request, so that requests by route show
    Response r = get(a.port(), "/metrics");
    ASSERT_EQ(r.status, 200);
    for (const char* s : kSuffixes) EXPECT_TRUE(contains(r.body, "\n# TYPE " + prefix + s + " ")) << s;
    // The run-time figures and the requests by route carry the same prefix.
    EXPECT_TRUE(contains(r.body, "\n# TYPE " + prefix + "runtime_threads gauge\n"));
    EXPECT_TRUE(contains(r.body, "\n# TYPE " + prefix + "http_requests_total counter\n"));
    EXPECT_FALSE(contains(r.body, "lumrin_prometheus_adapter_"));
    EXPECT_FALSE(contains(r.body, "lpa_"));
  }
}

// The value of the series `series` (name and labels as exposed), or -1.
double sampleValue(const std::string& body, const std::string& series) {
  std::istringstream lines(body);
  for (std::string l; std::getline(lines, l);) {
    if (l.size() > series.size() && l.compare(0, series.size(), series) == 0 && l[series.size()] == ' ')
      return std::stod(l.substr(series.size() + 1));
  }
  return -1;
}

TEST(MetricsScrape, RequestsAreCountedByRouteAndStatusAndErrorsAsFailed) {
  // The one endpoint is a port that nobody listens on: every database call
  // fails at once.
  TempDir dir;
  const std::string yaml = "lumrin_endpoints:\n" + test::endpointYaml("127.0.0.1", freePort(), "u", "p", "s");
  auto a = test::startAdapterOnConfig((dir.path / "adapter.yml").string(), yaml);
  ASSERT_NE(a, nullptr);
  const uint16_t port = a->waitForPort();
  ASSERT_NE(port, 0) << a->stderrText();

  protocol::WriteRequest wr;
  auto& ts = wr.timeseries.emplace_back();
  ts.labels = {{"__name__", "m"}};
  ts.samples = {{1.0, 1700000000000}};
  testing::write::HttpClient c(port);
  EXPECT_EQ(c.post("/write", "not snappy").status, 400);
  EXPECT_EQ(c.post("/write", testing::write::snappyWriteBody(wr)).status, 500);  // the database is unreachable
  EXPECT_EQ(c.post("/write", testing::write::snappyWriteBody(wr)).status, 500);
  EXPECT_EQ(c.post("/read", "not snappy").status, 400);
  EXPECT_EQ(c.post("/", "").status, 200);
  EXPECT_EQ(c.post("/anything", "").status, 200);  // the landing page's route
  EXPECT_EQ(c.post("//write", "").status, 301);      // answered by the router, no route's
  EXPECT_EQ(get(port, "/metrics").status, 200);

  const Response r = get(port, "/metrics");
  ASSERT_EQ(r.status, 200);
  const std::string p = "lumrin_prometheus_adapter_";
  EXPECT_EQ(sampleValue(r.body, p + "write_failed_total"), 3) << r.body;
  EXPECT_EQ(sampleValue(r.body, p + "read_failed_total"), 1) << r.body;
  EXPECT_EQ(sampleValue(r.body, p + "write_lumrin_failed_total"), 2) << r.body;
  EXPECT_EQ(sampleValue(r.body, p + "write_timeseries_samples_count"), 0) << r.body;  // nothing stored
  const std::pair<const char*, double> series[] = {
      {"{code=\"400\",handler=\"/write\"}", 1}, {"{code=\"500\",handler=\"/write\"}", 2},
      {"{code=\"400\",handler=\"/read\"}", 1},  {"{code=\"200\",handler=\"/\"}", 2},
      {"{code=\"200\",handler=\"/metrics\"}", 1},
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
  EXPECT_EQ(family, 5) << r.body;

  // Labelled series pass the linter as well.
  writeFile(dir.path / "body", r.body);
  const fs::path in = dir.path / "body";
  EXPECT_EQ(run({"/usr/bin/promtool", "check", "metrics"}, dir.path / "out", &in), 0) << readFile(dir.path / "out");
  EXPECT_EQ(readFile(dir.path / "out"), "");
}

TEST(MetricsScrape, InvalidPrefixStopsStartup) {
  for (std::string prefix : {"1x_", "bad-prefix_"}) {
    SCOPED_TRACE(prefix);
    TempDir dir;
    const int rc = run({LPA_BINARY_PATH, "-web.listen-address", "127.0.0.1:" + std::to_string(freePort()),
                        "-metrics.export.prefix", prefix},
                       dir.path / "out");
    const std::string log = readFile(dir.path / "out");
    EXPECT_NE(rc, 0) << log;
    EXPECT_TRUE(contains(log, "level=error msg=\"Error registering metrics\"")) << log;
    EXPECT_TRUE(contains(log, "invalid metric name")) << log;
    EXPECT_FALSE(contains(log, "Listening ...")) << log;
    EXPECT_FALSE(contains(log, "Reading configuration")) << log;
  }
}

TEST(MetricsScrape, DelimitedProtobufDecodesIndependently) {
  Adapter a({"-metrics.export.prefix=p_"});
  ASSERT_TRUE(a.running()) << a.log();
  Response r = get(a.port(), "/metrics",
                   {{"Accept",
                     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
                     "text/plain;version=0.0.4;q=0.3,*/*;q=0.1"},
                    {"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"],
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  ASSERT_EQ(r.headers["content-encoding"], "gzip");

  TempDir dir;
  writeFile(dir.path / "body.bin", gunzip(r.body));
  const int rc = run({"/usr/bin/python3", std::string(LPA_SOURCE_DIR) + "/tests/integration/fixtures/metrics_decode.py",
                      (dir.path / "body.bin").string()},
                     dir.path / "out");
  const std::string out = readFile(dir.path / "out");
  ASSERT_EQ(rc, 0) << out;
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
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("FAMILY ", 0) == 0) names.push_back(l.substr(7, l.find(' ', 7) - 7));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_GE(names.size(), 10u + 7u + 2u);
}

}  // namespace
}  // namespace lpa::testing::metrics_scrape
