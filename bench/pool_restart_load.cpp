// How an endpoint's pool rides through a database restart under load.
//
// Starts a private throw-away cluster (scripts/test-db.sh), runs N threads
// that each take a connection from the endpoint's write pool and run one
// query, in a loop, then restarts the cluster and reports how many requests
// failed and how long after the server was back the first request succeeded.
// Every loop is bounded in time; the cluster is removed at the end.
//
//   pool_restart_load [--threads N] [--before S] [--after S] [--down S] [--script PATH]
//
// Run from the source tree (the default script path is relative to it).
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumrin/endpoint.h"
#include "lumrin/pg_io.h"

using namespace std::chrono_literals;
using lpa::Clock;

namespace {

// Defaults for the command line. The three times are whole seconds, and the thread count is also
// the size of the write pool.
struct Options {
  int threads = 8;
  int beforeSeconds = 3;
  int afterSeconds = 5;
  int downSeconds = 0;  // extra time the server stays stopped
  std::string script = "scripts/test-db.sh";
};

// Reads key=value lines. Only the first equals sign splits, so "a=b=c" gives a the value "b=c".
// Lines without one are skipped, and a repeated key keeps its last value. An unreadable file gives
// an empty map.
std::map<std::string, std::string> readInfo(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Returns the status from std::system, where 0 means that the command succeeded.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs one statement as superuser on a connection of its own, through the cluster's socket
// directory. Only a statement that returns no rows can succeed here, because the result must be
// PGRES_COMMAND_OK.
bool superExec(const std::map<std::string, std::string>& info, const std::string& db, const std::string& sql) {
  std::string dsn =
      "host=" + info.at("socket_dir") + " port=" + info.at("port") + " user=" + info.at("superuser") + " dbname=" + db;
  PGconn* c = PQconnectdb(dsn.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
    PQclear(r);
  } else {
    std::fprintf(stderr, "superuser connect: %s", PQerrorMessage(c));
  }
  // libpq needs this after a failed connect as well, since the connection object exists either
  // way.
  PQfinish(c);
  return ok;
}

// The outcome of one request. Only the end time is kept, so a request that began before the
// restart and ended after it counts by its end.
struct Sample {
  Clock::time_point at;  // when the request ended
  bool ok;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--threads")
      o.threads = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--before")
      o.beforeSeconds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--after")
      o.afterSeconds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--down")
      o.downSeconds = std::max(0, std::atoi(argv[i + 1]));
    else if (a == "--script")
      o.script = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  // mkdtemp replaces the X characters in place, so this must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/lpa-restart-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // Kept as a string because the same command runs again later to bring the stopped cluster back
  // in the same directory.
  std::string start = "bash " + o.script + " start " + dir + " --no-tls --owner-pid " + std::to_string(::getpid());
  if (sh(start + " >/dev/null") != 0) {
    std::fprintf(stderr, "cannot start the cluster with %s\n", o.script.c_str());
    return 1;
  }
  auto info = readInfo(dir + "/info");
  const std::string db = "lpa_bench";
  // The order matters: the database must exist before the grant, and the schema is renamed from a
  // connection to the new database. The first failure skips the rest.
  bool ok = superExec(info, "postgres", "CREATE DATABASE " + db + " TEMPLATE " + info.at("template")) &&
            superExec(info, "postgres", "GRANT CONNECT ON DATABASE " + db + " TO lpa_users") &&
            superExec(info, db, "ALTER SCHEMA " + info.at("template") + " RENAME TO " + db);
  if (!ok) {
    sh("bash " + o.script + " stop " + dir + " --remove >/dev/null");
    return 1;
  }

  lpa::lumrin::EndpointSettings s;
  s.host = info.at("host");
  s.port = static_cast<uint16_t>(std::stoi(info.at("port")));
  s.user = "lpa_scram";
  s.password = "scram-test-secret";  // the throw-away cluster's test user
  s.schema = db;
  // One connection per worker, so that workers need not wait for each other's leases.
  s.writePoolSize = o.threads;
  s.connectTimeout = 10;
  s.readTimeout = 5;
  s.writeTimeout = 5;
  auto made = lpa::lumrin::newLumrinEndpoint(s, lpa::lumrin::makeServices());
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 1;
  }
  if (auto st = lpa::lumrin::createPools(*made.value(), lpa::Context::background()); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  // Refers into the endpoint, so the workers must be joined before the endpoint is reset at the
  // end.
  lpa::lumrin::Pool& pool = *made.value()->writePool;

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Sample> samples;
  std::map<std::string, int> errors;
  std::vector<std::thread> workers;
  for (int t = 0; t < o.threads; ++t) {
    workers.emplace_back([&] {
      // Results stay local to the thread until it ends, so successful requests take no shared
      // lock.
      std::vector<Sample> mine;
      while (!stop.load()) {
        // One deadline of five seconds covers both the wait for a connection and the query, which
        // also bounds how long a worker runs on after stop is set.
        auto ctx = lpa::Context::background().withTimeout(5s);
        std::string err;
        auto lease = pool.acquire(ctx);
        if (lease) {
          auto res = lpa::lumrin::simpleQuery(lease.value()->pg(), "SELECT 1", ctx);
          if (!res) {
            err = res.error().message;
            // Only a failed exchange discards the lease. An error that the server reported inside
            // a complete result, handled below, does not.
            lease.value().discard();
          } else if (auto st = lpa::lumrin::firstError(res.value()); !st) {
            err = st.error().message;
          }
        } else {
          err = lease.error().message;
        }
        mine.push_back({Clock::now(), err.empty()});
        if (!err.empty()) {
          std::lock_guard lk(mu);
          // Messages are cut to 90 characters, so long ones that differ only further on are
          // counted together.
          ++errors[err.substr(0, 90)];
        }
      }
      std::lock_guard lk(mu);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(o.beforeSeconds));
  auto stopAt = Clock::now();
  // Without --remove the directory stays, so the next start finds the same cluster.
  sh("bash " + o.script + " stop " + dir + " >/dev/null");
  auto downAt = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.downSeconds));
  sh(start + " >/dev/null");
  // Taken when the start script has returned. The server may have accepted connections slightly
  // earlier, and such successes do not count as after the return.
  auto backAt = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.afterSeconds));
  stop = true;
  for (auto& w : workers) w.join();

  // The workers appended their results one after another, so the samples must be put in time order
  // before the first success and last failure can be picked.
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
  long total = static_cast<long>(samples.size()), failed = 0, failedAfterBack = 0, okBefore = 0;
  std::optional<Clock::time_point> firstOkAfterBack, lastFailure;
  for (const auto& x : samples) {
    if (!x.ok) {
      ++failed;
      // Overwritten on each failure; as the samples are sorted, the latest one remains.
      lastFailure = x.at;
      if (x.at >= backAt) ++failedAfterBack;
    } else if (x.at < stopAt) {
      // Successes between stopAt and backAt reach neither branch, so ok_before_restart and failed
      // need not add up to requests.
      ++okBefore;
    } else if (x.at >= backAt && !firstOkAfterBack) {
      firstOkAfterBack = x.at;
    }
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto st = pool.stats();
  std::printf("threads=%d before=%ds after=%ds\n", o.threads, o.beforeSeconds, o.afterSeconds);
  std::printf("requests=%ld ok_before_restart=%ld failed=%ld failed_after_server_back=%ld\n", total, okBefore, failed,
              failedAfterBack);
  std::printf("server_stop_took_ms=%.0f server_down_until_back_ms=%.0f\n", ms(downAt - stopAt), ms(backAt - downAt));
  if (firstOkAfterBack) {
    std::printf("first_success_after_server_back_ms=%.1f\n", ms(*firstOkAfterBack - backAt));
  } else {
    std::printf("first_success_after_server_back_ms=none\n");
  }
  // Negative when the last failure came before the server was back: a failure 200 ms earlier
  // prints -200.0.
  if (lastFailure) std::printf("last_failure_after_server_back_ms=%.1f\n", ms(*lastFailure - backAt));
  std::printf("pool: total=%d idle=%d connects=%lld connect_failures=%lld pings=%lld destroyed=%lld\n", st.total,
              st.idle, static_cast<long long>(st.connectsMade), static_cast<long long>(st.connectFailures),
              static_cast<long long>(st.pingsSent), static_cast<long long>(st.destroyed));
  for (const auto& [e, n] : errors) std::printf("  %6d x %s\n", n, e.c_str());

  // Releases the endpoint while its cluster still exists; the pool reference is invalid from here
  // on.
  made.value().reset();
  sh("bash " + o.script + " stop " + dir + " --remove >/dev/null");
  // The exit status tells whether requests succeeded again after the restart; failures during the
  // outage are expected and do not change it.
  return firstOkAfterBack ? 0 : 1;
}
