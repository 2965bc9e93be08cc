// The baseline for the write benchmark: a direct libpq client that sends the
// same rows as the load generator (by default 2,000 series of one sample, 10
// labels, fresh timestamps per batch) as pipelined batches of the same
// prepared insert, one Sync per batch, over N connections.
//
//   direct_insert_load --dsn DSN --schema S [--connections 8] [--duration 10]
//                      [--warmup 1] [--series 2000] [--labels 10]
//
// Prints one line of key=value figures like write_load.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_window.h"

namespace {

using Clock = std::chrono::steady_clock;

// PQprepare is given no parameter types, so the server infers them from these columns. The order
// here must match the value, length and format arrays in runBatch.
constexpr const char* kInsert =
    "INSERT INTO metrics (\"labels\", \"labels_hash\", \"timestamp\", \"value\", \"valueRaw\") "
    "VALUES ($1, $2, $3, $4, $5)";

using lpa::bench::nowMs;

struct Options : lpa::bench::LoadShape {
  std::string dsn, schema;
};

// FNV-1a over the sorted label pairs, each part followed by 0xFF.
std::string fingerprintHex(const std::vector<std::pair<std::string, std::string>>& sorted) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    // The 0xFF closes each part, so the pairs ("ab", "c") and ("a", "bc") hash differently; that
    // byte never occurs in UTF-8 text. The multiplication is meant to wrap at 64 bits.
    h = (h ^ 0xff) * 0x100000001b3ull;
  };
  for (auto& [n, v] : sorted) {
    mix(n);
    mix(v);
  }
  // Sixteen zero-padded hex digits and the terminator, so the hash text has a fixed width.
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
  return b;
}

struct Series {
  std::string json, hash;
};

// Builds one connection's label sets. The pair (s % 100, s / 100) is unique to each s: 250 gives
// bench_metric_50 on host-2:9100. The shard label keeps the sets of different connections apart.
std::vector<Series> makeSeries(const Options& o, int shard) {
  std::vector<Series> out;
  for (int s = 0; s < o.series; ++s) {
    std::vector<std::pair<std::string, std::string>> l = {{"__name__", "bench_metric_" + std::to_string(s % 100)},
                                                          {"instance", "host-" + std::to_string(s / 100) + ":9100"},
                                                          {"job", "node"},
                                                          {"shard", std::to_string(shard)}};
    // Four labels are fixed, so the default of 10 adds label_4 to label_9.
    for (int k = 4; k < o.labels; ++k)
      l.push_back({"label_" + std::to_string(k), "value_" + std::to_string(s * 7 + k)});
    // Both the JSON and the fingerprint follow this order, and the hash depends on it.
    std::sort(l.begin(), l.end());
    std::string j = "{";
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) j += ',';
      j += '"' + l[i].first + "\":\"" + l[i].second + '"';  // plain names and values: nothing to escape
    }
    j += '}';
    out.push_back({j, fingerprintHex(l)});
  }
  return out;
}

// Formats UTC with an explicit +00, so the session's time zone cannot shift it: 1700000000123
// becomes "2023-11-14 22:13:20.123+00".
std::string timestampText(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d+00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return b;
}

// Binary parameters travel most significant byte first: the double 1.0 starts with the bytes 3F
// F0.
void be64(char* p, uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<char>(v >> (56 - 8 * k));
}

bool waitFd(PGconn* c, short events) {
  pollfd p{PQsocket(c), events, 0};
  return ::poll(&p, 1, 60000) > 0;
}

// One batch: every row queued, one Sync, then the answers.
bool runBatch(PGconn* c, const std::vector<Series>& series, int64_t ms, uint64_t seq, std::string& err) {
  const std::string ts = timestampText(ms);
  // 0 marks a text parameter, whose length libpq ignores because it ends at its NUL; 1 marks a
  // binary one, which needs its 8 in lens.
  const int formats[5] = {0, 0, 0, 1, 1};
  char num[16];
  for (size_t s = 0; s < series.size(); ++s) {
    const double v = static_cast<double>(seq * 31 + s);
    // Both value columns get the same 64 bits. The buffer can be reused for the next row because
    // libpq copies the parameters into its own output buffer.
    be64(num, std::bit_cast<uint64_t>(v));
    be64(num + 8, std::bit_cast<uint64_t>(v));
    const char* vals[5] = {series[s].json.c_str(), series[s].hash.c_str(), ts.c_str(), num, num + 8};
    const int lens[5] = {0, 0, 0, 8, 8};
    if (!PQsendQueryPrepared(c, "write_statement", 5, vals, lens, formats, 0)) return err = PQerrorMessage(c), false;
    // Sends as it goes and reads while the socket is full; if neither side read, both could block
    // on full buffers.
    if ((s + 1) % 128 == 0) {
      while (PQflush(c) == 1) {
        waitFd(c, POLLIN | POLLOUT);
        if (!PQconsumeInput(c)) return err = PQerrorMessage(c), false;
      }
    }
  }
  // With no explicit BEGIN, the rows up to this Sync form one implicit transaction, so one failing
  // row undoes the batch.
  if (!PQpipelineSync(c)) return err = PQerrorMessage(c), false;
  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) return err = PQerrorMessage(c), false;
    waitFd(c, POLLIN | POLLOUT);
    if (!PQconsumeInput(c)) return err = PQerrorMessage(c), false;
  }
  bool ok = true;
  for (;;) {
    while (PQisBusy(c)) {
      waitFd(c, POLLIN);
      if (!PQconsumeInput(c)) return err = PQerrorMessage(c), false;
    }
    PGresult* r = PQgetResult(c);
    // In pipeline mode a null result only separates one query's answers from the next; the batch
    // ends at the sync result.
    if (!r) continue;
    const auto st = PQresultStatus(r);
    // Only the first error is kept. Rows after it come back as aborted, and reading goes on to the
    // sync so that no answers are left over.
    if (st == PGRES_FATAL_ERROR && ok) {
      err = PQresultErrorMessage(r);
      ok = false;
    }
    PQclear(r);
    if (st == PGRES_PIPELINE_SYNC) return ok;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--dsn")
      o.dsn = v;
    else if (a == "--schema")
      o.schema = v;
    else
      o.take(a, v);
  }
  // makeSeries builds four labels at least, so a smaller count could not be honoured.
  if (o.dsn.empty() || o.labels < 4) {
    std::fprintf(stderr, "usage: direct_insert_load --dsn DSN --schema S [--connections N] [--duration S] ...\n");
    return 2;
  }
  lpa::bench::LoadWindow window;
  std::vector<std::thread> threads;
  for (int t = 0; t < o.connections; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& e) { window.failed(e); };
      PGconn* c = PQconnectdb(o.dsn.c_str());
      if (PQstatus(c) != CONNECTION_OK) {
        fail(PQerrorMessage(c));
        PQfinish(c);
        return;
      }
      // The insert names its table without a schema, so the search path has to be set before the
      // statement is prepared.
      if (!o.schema.empty()) PQclear(PQexec(c, ("SET search_path TO " + o.schema).c_str()));
      PGresult* p = PQprepare(c, "write_statement", kInsert, 0, nullptr);
      const bool prepared = PQresultStatus(p) == PGRES_COMMAND_OK;
      PQclear(p);
      // Pipeline mode comes last because the blocking PQexec and PQprepare are refused inside it.
      if (!prepared || PQsetnonblocking(c, 1) != 0 || PQenterPipelineMode(c) != 1) {
        fail(PQerrorMessage(c));
        PQfinish(c);
        return;
      }
      const auto series = makeSeries(o, t);
      std::vector<double> mine;
      uint64_t seq = 0;
      std::string err;
      while (!window.stopped()) {
        // Read before the batch starts: one begun during warm-up is not counted even if it ends
        // inside the window, and the check below drops one that ends after the stop.
        const bool counted = window.measuring();
        const auto t0 = Clock::now();
        const bool ok = runBatch(c, series, nowMs(), seq++, err);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!ok) {
          fail(err);
          break;
        }
        if (counted && !window.stopped()) window.counted(mine, ms);
      }
      PQfinish(c);
      window.keep(mine);
    });
  }
  // Joins the workers, so their references to these locals stay valid and report sees all the
  // latencies handed over.
  window.run(o.warmup, o.duration, threads);
  return window.report(o.connections, o.series, o.labels);
}
