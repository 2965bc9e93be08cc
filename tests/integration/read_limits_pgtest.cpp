// The real adapter binary against the test database: reads that ask for or
// would assemble too much are refused with their limit's text at a bounded
// cost, and a flood of reads leaves writes as fast as they were. After each,
// the process still serves a normal write within 2 s. The limits of one
// read, which only tests lower, are tried on the handlers served in this
// process with those limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app/read_handler.h"
#include "app/read_limits.h"
#include "app/request_budgets.h"
#include "app/write_handler.h"
#include "dispatch/dispatcher.h"
#include "http/listener.h"
#include "http/router.h"
#include "integration/adapter_test.h"
#include "integration/pg/proxy.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "lumrin/endpoint.h"
#include "support/endpoint_settings.h"
#include "support/read_body.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

using namespace std::chrono_literals;
using protocol::LabelMatcher;
using Type = protocol::LabelMatcher::Type;

constexpr int64_t kMiBInKb = 1024;
// The writes' samples come after every row that the tests read.
constexpr int64_t kWriteTimes = 1'700'000'000'000;

// A snappy block that decompresses to `prefix` followed by `count` bytes
// 'a', made of 64-byte copies without ever holding the decompressed bytes.
std::string snappyPrefixAndRun(const std::string& prefix, uint64_t count) {
  std::string out;
  out += pbtest::varint(prefix.size() + count);
  const std::string literal = prefix + "a";
  // A literal of up to 60 bytes has its length in the tag; longer ones one
  // length byte more (61: one byte follows).
  if (literal.size() <= 60) {
    out.push_back(static_cast<char>((literal.size() - 1) << 2));
  } else {
    out.push_back(static_cast<char>(60 << 2));
    out.push_back(static_cast<char>(literal.size() - 1));
  }
  out.append(literal);
  uint64_t left = count - 1;
  auto copy = [&out](uint64_t len) {  // copy with a two-byte offset of 1
    out.push_back(static_cast<char>(((len - 1) << 2) | 2));
    out.push_back('\x01');
    out.push_back('\x00');
  };
  for (; left >= 64 + 4; left -= 64) copy(64);
  if (left > 64) {
    copy(left - 32);
    left = 32;
  }
  if (left >= 4) {
    copy(left);
  } else if (left > 0) {
    out.push_back(static_cast<char>((left - 1) << 2));
    out.append(left, 'a');
  }
  return out;
}

// A read request of one query whose last matcher (job=) has a value of
// `valueBytes` bytes 'a', as a snappy body.
std::string hugeMatcherBody(uint64_t valueBytes) {
  std::string name;
  name += pbtest::msg(2, "job");
  const uint64_t matcherLen = name.size() + 1 + [&] {
    std::string v;
    v += pbtest::varint(valueBytes);
    return v.size();
  }() + valueBytes;
  std::string query;
  query += '\x08';  // start_timestamp_ms
  query += pbtest::varint(1);
  query += '\x10';  // end_timestamp_ms
  query += pbtest::varint(2);
  query += '\x1a';  // matchers
  query += pbtest::varint(matcherLen);
  query += name;
  query += '\x1a';  // value
  query += pbtest::varint(valueBytes);
  std::string prefix = "\x0a";  // queries
  prefix += pbtest::varint(query.size() + valueBytes);
  prefix += query;
  return snappyPrefixAndRun(prefix, valueBytes);
}

struct ReadLimits : lpa::test::AdapterTest {
  // The adapter on the test database, through the proxy (which reads the
  // label subscripts for PostgreSQL) unless `direct`.
  void start(std::vector<std::string> env = {}, bool direct = false, const std::string& extra = "") {
    ASSERT_NO_FATAL_FAILURE(startDatabase());
    launch("read_limits_" + db,
           "lumrin_endpoints:\n" + lpa::test::endpointYaml(direct ? pg.host() : "127.0.0.1",
                                                           direct ? pg.port() : proxy->port(), kScramUser,
                                                           kScramPassword, db, "  read_timeout: 30\n" + extra),
           std::move(env));
  }
  void startDatabase() {
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    auto p = PgProxy::startPlain(pg.host(), pg.port());
    ASSERT_TRUE(p.isOk()) << p.error().message;
    proxy = std::move(*p);
  }
  // The /write and /read handlers on this process's own listener, through
  // the proxy, with `limits` for every read.
  void startInProcess(const lpa::ReadLimits& limits) {
    ASSERT_NO_FATAL_FAILURE(startDatabase());
    auto es = endpointSettings("127.0.0.1", proxy->port(), kScramUser, kScramPassword, db);
    es.readTimeout = 30;
    auto made = lumrin::newLumrinEndpoint(es, lumrin::makeServices());
    ASSERT_TRUE(made.isOk()) << made.error().message;
    inProcess = std::make_unique<InProcess>(lumrin::endpoint(*made), limits);
    ASSERT_NE(inProcess->listener, nullptr);
    port = inProcess->listener->port();
  }
  Status exec(const std::string& sql) const { return pg.exec("SET search_path TO " + db + "; " + sql, db); }
  int64_t status(const char* key) const { return lpa::test::procStatus(inProcess ? ::getpid() : proc->pid(), key); }

  // `rows` rows of series `name` (one per row when `distinct`), at times
  // 1..rows ms.
  void insertRows(const std::string& name, int rows, bool distinct) {
    const std::string labels = distinct ? "json_build_object('__name__', '" + name + "', 'i', i::text)"
                                        : "json_build_object('__name__', '" + name + "')";
    const std::string hash = distinct ? "lpad(to_hex(i), 16, '0')" : "'00000000000000aa'";
    ASSERT_TRUE(exec("INSERT INTO metrics SELECT " + labels + ", " + hash +
                     ", to_timestamp(i / 1000.0), i, i FROM generate_series(1, " + std::to_string(rows) + ") i")
                    .isOk());
  }
  // The rows of `name` (all rows before the writes' times when empty).
  HttpAnswer read(const std::string& name, HttpClient* c = nullptr) {
    protocol::Query q;
    q.startTimestampMs = 0;
    q.endTimestampMs = 1'000'000'000;
    if (!name.empty()) q.matchers = {{Type::eq, "__name__", name}};
    if (c) return c->post("/read", read::snappyReadBody(q));
    return HttpClient(port).post("/read", read::snappyReadBody(q));
  }
  std::string writeBody(int64_t ms) const { return oneSeriesWriteBody({{"__name__", "w"}}, {{1, kWriteTimes + ms}}); }
  // A normal write on a new connection, answered 200 within 2 s.
  void expectServesAWrite() {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = HttpClient(port).post("/write", writeBody(++written));
    EXPECT_EQ(a.status, 200) << a.body << a.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }

  // What start-up builds for the two routes, served until the end of the
  // test.
  struct InProcess {
    InProcess(std::shared_ptr<const Database> ep, const lpa::ReadLimits& limits)
        : dispatcher({std::move(ep)}, 1), budgets(RequestBudgetSettings{.readLimits = limits}) {
      adapter.database = &dispatcher;
      router = std::make_unique<http::Router>(http::RouteTable{{"/write", writeHandler(adapter, {budgets, metrics})},
                                                               {"/read", readHandler(adapter, {budgets, metrics})}});
      auto l = http::Listener::listen("127.0.0.1:0");
      if (!l) {
        ADD_FAILURE() << l.error().message;
        return;
      }
      listener = std::move(*l);
      server = std::thread([this] { (void)listener->serve(router->handler()); });
    }
    ~InProcess() {
      if (!listener) return;
      listener->stop();
      server.join();
    }
    dispatch::Dispatcher dispatcher;
    LumrinPrometheusAdapter adapter;
    RequestBudgets budgets;
    metrics::AdapterMetrics metrics;
    std::unique_ptr<http::Router> router;
    std::unique_ptr<http::Listener> listener;
    std::thread server;
  };

  void TearDown() override {
    inProcess.reset();
    lpa::test::AdapterTest::TearDown();
  }

  PgServer& pg = PgServer::shared();
  std::string db;
  std::unique_ptr<PgProxy> proxy;
  std::unique_ptr<InProcess> inProcess;
  int64_t written = 0;
};

// A 300 MiB matcher value in a body of some 15 MB is refused from the
// body's header: the memory of the process barely grows, and no log line
// carries the value. A large value within the limit is read, and its debug
// line shows only the start of the statement.
TEST_F(ReadLimits, RequestsThatDecodeIntoTooMuchAre413BeforeDecoding) {
  start();
  expectServesAWrite();
  const std::string huge = hugeMatcherBody(300u << 20);
  ASSERT_LT(huge.size(), 16u << 20);
  [[maybe_unused]] const int64_t hwm0 = status("VmHWM");
  ASSERT_GT(hwm0, 0);

  auto a = HttpClient(port).post("/read", huge);
  EXPECT_EQ(a.status, 413) << a.body << a.error;
  EXPECT_EQ(a.body.rfind("read request too large: the body decompresses to 3145", 0), 0u) << a.body;
  EXPECT_TRUE(a.body.ends_with(" bytes, more than the limit of 1 MiB\n")) << a.body;
#if !defined(__SANITIZE_THREAD__)  // whose shadow memory grows with every byte touched
  EXPECT_LT(status("VmHWM") - hwm0, 64 * kMiBInKb);
#endif

  auto fits = HttpClient(port).post("/read", hugeMatcherBody(512u << 10));
  EXPECT_EQ(fits.status, 200) << fits.body;
  expectServesAWrite();
  ASSERT_TRUE(proc->waitForStderr("(524", 5)) << "the statement's debug line";
  for (const auto& line : lpa::test::splitLines(proc->stderrText()))
    EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
}

// With low limits: a read past the sample limit and one past the memory
// limit answer 400 with the limit's text; the one past the sample limit is
// stopped early (its 300,000 rows are not all taken in). Reads within the
// limits are answered as before, their room given back.
TEST_F(ReadLimits, ReadsPastTheirLimitsAnswer400WithTheLimit) {
  startInProcess(lpa::ReadLimits{.maxSamples = 5000, .maxBytes = 4u << 20});
  insertRows("long", 300000, false);
  insertRows("wide", 4000, true);
  insertRows("small", 5000, false);
  insertRows("narrow", 3000, true);
  expectServesAWrite();
  [[maybe_unused]] const int64_t hwm0 = status("VmHWM");

  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"long", 400,
       "exceeded sample limit (5000): one read may return no more samples; narrow its time range or matchers\n"},
      {"wide", 400,
       "exceeded read memory limit (4 MiB): 4000 samples in 4000 series so far; narrow the read's time range or "
       "matchers\n"},
      {"small", 200, ""},
      {"narrow", 200, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto a = read(c.name);
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
      if (c.status != 200) {
        EXPECT_EQ(a.body, c.body) << c.name;
        continue;
      }
      auto resp = read::decodeReadResponse(a.body);
      ASSERT_TRUE(resp.isOk()) << resp.error().message;
      size_t samples = 0;
      for (const auto& ts : resp->results.at(0).timeseries) samples += ts.samples.size();
      EXPECT_EQ(samples, std::string(c.name) == "small" ? 5000u : 3000u) << c.name;
    }
  }
  // Reading all of "long" would take some 40 MiB (not checked under a
  // sanitizer, whose allocator holds freed memory back from reuse).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(status("VmHWM") - hwm0, 24 * kMiBInKb);
#endif
  expectServesAWrite();
}

// A read of half a million rows is answered in full, and the heap gives
// back what it took once requests pause (the C library's heap: under a
// sanitizer, whose allocator keeps freed memory on purpose, not checked).
TEST_F(ReadLimits, ALargeReadGivesItsMemoryBack) {
  start({}, true);
  insertRows("big", 500000, false);
  expectServesAWrite();
  [[maybe_unused]] const int64_t rss0 = status("VmRSS");
  auto a = read("");
  ASSERT_EQ(a.status, 200) << a.body;
  auto resp = read::decodeReadResponse(a.body);
  ASSERT_TRUE(resp.isOk()) << resp.error().message;
  ASSERT_EQ(resp->results.at(0).timeseries.size(), 1u);
  EXPECT_EQ(resp->results[0].timeseries[0].samples.size(), 500000u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  int64_t rss = 0;
  for (int i = 0; i < 50; ++i) {
    rss = status("VmRSS");
    if (rss - rss0 < 8 * kMiBInKb) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(rss - rss0, 8 * kMiBInKb) << "VmRSS " << rss0 << " kB before, " << rss << " kB after";
#endif
  expectServesAWrite();
}

// 200 clients reading in a loop: only a few reads run at once (the read
// pool, large enough for all of them, opens no more connections than
// that), the others wait or are told to come back (503), and writes are
// answered as fast as without them. Straight to the database (the proxy's
// one thread would make writes wait behind the reads' rows): the reads
// have no matchers.
TEST_F(ReadLimits, ALoopOfReadersLeavesWriteLatencyAlone) {
  start({}, true, "  read_pool_size_max: 100\n");
  insertRows("r", 200, false);
  HttpClient writer(port);
  auto p50 = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto a = writer.post("/write", writeBody(++written));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(a.status, 200) << a.body;
      std::this_thread::sleep_for(5ms);
    }
    std::nth_element(ms.begin(), ms.begin() + 20, ms.end());
    return ms[20];
  };
  p50();  // warm up
  const double idle = p50();

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 200; ++i) {
    readers.emplace_back([&] {
      auto c = std::make_unique<HttpClient>(port);
      while (!stop) {
        auto a = read("", c.get());
        (a.status == 200 ? ok : a.status == 503 ? busy : other)++;
        if (a.status != 200) c = std::make_unique<HttpClient>(port);
      }
    });
  }
  for (auto until = std::chrono::steady_clock::now() + 20s; ok < 200 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const double loaded = p50();
  stop = true;
  for (auto& t : readers) t.join();
  // The figures, for whoever measures this on a quiet machine (ctest -V).
  std::printf("write p50: %.2f ms idle, %.2f ms under %d reads (%d refused)\n", idle, loaded, ok.load(), busy.load());
  // The read statement is the last one of every read connection.
  auto conns =
      pg.query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db + "' AND query LIKE 'SELECT labels,%'");
  ASSERT_TRUE(conns.isOk()) << conns.error().message;
  EXPECT_LE(static_cast<size_t>(std::stoi(*(*conns)[0][0])), concurrentReads());

  EXPECT_EQ(other, 0);
  EXPECT_GT(ok, 200);
#if !defined(__SANITIZE_THREAD__)  // which slows every thread down many times over
  // Twice the idle figure, and 20 ms for a machine shared with the other
  // tests (reads that take the workers from writes cost seconds).
  EXPECT_LT(loaded, 2 * idle + 20) << "write p50 " << idle << " ms idle, " << loaded << " ms under reads (" << ok
                                   << " reads answered, " << busy << " refused)";
#endif
  expectServesAWrite();
}

}  // namespace
}  // namespace lpa::testing::write
