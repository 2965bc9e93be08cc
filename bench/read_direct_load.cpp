// Read-path benchmark driver. Against the PostgreSQL cluster named by
// LPA_TEST_PG_INFO (scripts/test-db.sh), for each case ROWS:SERIES:
//  - fills a fresh table with ROWS rows over SERIES series;
//  - the floor: a direct libpq client runs the statement that the adapter
//    sends for the query, fetching every row in binary one at a time;
//  - the adapter: one /read of the same query over loopback, with the
//    adapter's CPU time (utime+stime from /proc) and its peak resident
//    memory growth (VmHWM after the request minus VmRSS before it, the peak
//    being reset first) for that request.
// Both go through the test proxy, which stands in for the server's label
// subscript. One adapter process serves all cases.
//
//   read_direct_load ADAPTER_BINARY [ROWS:SERIES ...]   (default 10000:100 1000000:1000)
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "convert/query_sql.h"
#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "integration/process_util.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace {

using namespace lpa;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// utime + stime of `pid` in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A "VmXxx:" line of /proc/PID/status, in bytes.
long long statusBytes(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

void resetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

protocol::Query benchQuery() {
  protocol::Query q;
  q.startTimestampMs = 0;
  q.endTimestampMs = 4'000'000'000'000;
  q.matchers.push_back({protocol::LabelMatcher::Type::eq, "__name__", "bench"});
  return q;
}

struct Floor {
  double seconds = 0;
  long long rows = 0;
};

// The same statement over libpq, every column in binary, row by row.
Floor runFloor(const std::string& dsn, const std::string& schema, const std::string& stmt) {
  Floor out;
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "floor connect: %s", PQerrorMessage(c));
    PQfinish(c);
    return out;
  }
  PQclear(PQexec(c, ("SET search_path TO " + schema).c_str()));
  const auto start = Clock::now();
  PQsendQueryParams(c, stmt.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  PQsetSingleRowMode(c);
  unsigned long long sum = 0;
  while (PGresult* r = PQgetResult(c)) {
    const int n = PQntuples(r);
    for (int i = 0; i < n; ++i) {
      for (int col = 0; col < 5; ++col) sum += static_cast<unsigned>(PQgetlength(r, i, col));
    }
    out.rows += n;
    if (PQresultStatus(r) == PGRES_FATAL_ERROR) std::fprintf(stderr, "floor: %s", PQresultErrorMessage(r));
    PQclear(r);
  }
  out.seconds = secondsSince(start);
  if (sum == 0 && out.rows > 0) std::fprintf(stderr, "floor: empty values\n");
  PQfinish(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADAPTER_BINARY [ROWS:SERIES ...]\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<long long, long long>> cases;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const auto colon = a.find(':');
    cases.emplace_back(std::stoll(a.substr(0, colon)), std::stoll(a.substr(colon + 1)));
  }
  if (cases.empty()) cases = {{10000, 100}, {1000000, 1000}};

  auto& pg = testing::PgServer::shared();
  const std::string db = pg.createDatabase();
  if (db.empty()) return 1;
  auto proxy = testing::PgProxy::start(pg.host(), pg.port());
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message.c_str());
    return 1;
  }
  (*proxy)->setSslAnswer(testing::SslAnswer::Refuse);

  const std::string config = "/tmp/lpa-read-bench-" + db + ".yml";
  {
    std::ofstream f(config);
    f << "lumrin_endpoints:\n- host: 127.0.0.1\n  port: " << (*proxy)->port() << "\n  user: " << testing::kScramUser
      << "\n  password: " << testing::kScramPassword << "\n  schema: " << db << "\n  read_timeout: 600\n";
  }
  lpa::test::ProcessSpec launch;
  launch.path = argv[1];
  launch.args = {"-config.file", config, "-web.listen-address", "127.0.0.1:0"};
  auto adapter = lpa::test::Process::start(launch);
  if (!adapter) return 1;
  const uint16_t port = adapter->waitForPort();
  if (port == 0) {
    std::fprintf(stderr, "adapter did not start: %s\n", adapter->stderrText().c_str());
    return 1;
  }
  const pid_t pid = adapter->pid();
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string((*proxy)->port()) + " user=" + testing::kScramUser +
                          " password=" + testing::kScramPassword + " dbname=" + db + " sslmode=disable";
  const auto query = benchQuery();
  const std::string stmt = queryToSql(query).value();
  const std::string body = testing::read::snappyReadBody(query);
  auto emptyQuery = query;
  emptyQuery.endTimestampMs = -1;
  const std::string emptyBody = testing::read::snappyReadBody(emptyQuery);

  std::printf(
      "| rows | series | floor s | /read s | /read / floor | adapter CPU us/row | peak RSS growth B/row |"
      " VmHWM MiB |\n|---|---|---|---|---|---|---|---|\n");
  for (const auto& [rows, series] : cases) {
    const std::string fill =
        "SET search_path TO " + db +
        "; TRUNCATE metrics; INSERT INTO metrics SELECT "
        "json_build_object('__name__', 'bench', 'job', 'bench-job', 'instance', 'host-' || (i % " +
        std::to_string(series) + ") || ':9100'), substr(md5((i % " + std::to_string(series) +
        ")::text), 1, 16), timestamptz '2024-01-01 00:00:00+00' + (i / " + std::to_string(series) +
        ") * interval '15 seconds', i * 0.5, ('x' || encode(float8send(i * 0.5), 'hex'))::bit(64)::bigint "
        "FROM generate_series(0, " +
        std::to_string(rows - 1) + ") i; ANALYZE metrics";
    if (auto st = pg.exec(fill, db); !st) {
      std::fprintf(stderr, "fill: %s\n", st.error().message.c_str());
      return 1;
    }
    // Warm the server's caches, and the adapter's connection with a query
    // that selects nothing (so that its memory is not warmed up as well).
    runFloor(dsn, db, stmt);
    testing::write::HttpClient warm(port);
    warm.post("/read", emptyBody);

    const Floor floor = runFloor(dsn, db, stmt);

    resetPeak(pid);
    const long long rssBefore = statusBytes(pid, "VmRSS");
    const double cpuBefore = cpuSeconds(pid);
    testing::write::HttpClient client(port);
    const auto start = Clock::now();
    auto a = client.post("/read", body);
    const double took = secondsSince(start);
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const long long hwm = statusBytes(pid, "VmHWM");
    if (a.status != 200) {
      std::fprintf(stderr, "/read answered %d: %s%s\n", a.status, a.body.c_str(), a.error.c_str());
      return 1;
    }
    auto resp = testing::read::decodeReadResponse(a.body);
    long long samples = 0, got = 0;
    if (resp && !resp->results.empty()) {
      for (const auto& s : resp->results[0].timeseries) samples += static_cast<long long>(s.samples.size());
      got = static_cast<long long>(resp->results[0].timeseries.size());
    }
    if (samples != rows || got != series || floor.rows != rows) {
      std::fprintf(stderr, "want %lld rows over %lld series, /read gave %lld over %lld, the floor %lld\n", rows, series,
                   samples, got, floor.rows);
      return 1;
    }
    std::printf("| %lld | %lld | %.3f | %.3f | %.2f | %.3f | %.0f | %.1f |\n", rows, series, floor.seconds, took,
                took / floor.seconds, cpu * 1e6 / double(rows), double(hwm - rssBefore) / double(rows),
                double(hwm) / (1 << 20));
    std::fflush(stdout);
  }
  adapter->kill();
  ::unlink(config.c_str());
  return 0;
}
