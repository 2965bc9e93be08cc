// The real adapter binary under client environments a new user might have:
// the client library's own variables change nothing about what is stored,
// a service file's "options" reach the server, and a host name whose first
// address never answers is reached through its second one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "integration/black_hole.h"
#include "integration/process_util.h"
#include "integration/write_pg_support.h"
#include "support/write_body.h"

namespace lpa::testing::write {
namespace {

struct Endpoint {
  std::string host;
  int connectTimeout = 5;
};

// A configuration file for one endpoint on the shared cluster.
std::string writeConfig(const PgServer& pg, const std::string& db, const Endpoint& target, const std::string& name) {
  std::string path = ::testing::TempDir() + "connect_env_" + name + "_" + db + ".yml";
  std::ofstream f(path);
  f << "lumrin_endpoints:\n"
    << "- host: " << target.host << "\n"
    << "  port: " << pg.port() << "\n"
    << "  user: " << kScramUser << "\n"
    << "  password: " << kScramPassword << "\n"
    << "  schema: " << db << "\n"
    << "  connect_timeout: " << target.connectTimeout << "\n"
    << "  write_pool_size_max: 2\n"
    << "  write_timeout: 10\n";
  return path;
}

struct Adapter {
  std::unique_ptr<lpa::test::Process> proc;
  uint16_t port = 0;
};

Adapter startAdapter(lpa::test::ProcessSpec launch, const std::string& config) {
  launch.args.insert(launch.args.end(), {"-config.file", config, "-web.listen-address", "127.0.0.1:0"});
  Adapter a;
  a.proc = lpa::test::Process::start(launch);
  if (!a.proc) {
    ADD_FAILURE() << "cannot start " << launch.path;
    return a;
  }
  a.port = a.proc->waitForPort();
  if (a.port == 0) ADD_FAILURE() << a.proc->stderrText();
  return a;
}

// One sample whose label value is not ASCII, so that any other client
// encoding than UTF-8 shows in the stored bytes.
protocol::WriteRequest oneSample() {
  protocol::WriteRequest wr;
  wr.timeseries.resize(1);
  wr.timeseries[0].labels = {{"__name__", "env_probe"}, {"v", "\xc3\xa9"}};
  wr.timeseries[0].samples = {{1.5, 1700000000123}};
  return wr;
}

Rows storedRows(const PgServer& pg, const std::string& db) {
  auto rows = pg.query(
      "SELECT convert_to(labels::text, 'UTF8')::text, (extract(epoch FROM \"timestamp\") * 1000)::bigint, "
      "value::text FROM " +
          db + ".metrics",
      db);
  if (!rows) {
    ADD_FAILURE() << rows.error().message;
    return {};
  }
  return *rows;
}

// The stored row, byte for byte: the label JSON as UTF-8 bytes in hex.
const Rows kWant = {{"\\x7b225f5f6e616d655f5f223a22656e765f70726f6265222c2276223a22c3a9227d", "1700000000123", "1.5"}};

TEST(ConnectEnvPg, ClientLibraryVariablesChangeNothing) {
  PgServer& pg = PgServer::shared();
  std::string crl = ::testing::TempDir() + "lpa-not-a-crl.pem";
  std::ofstream(crl) << "not a revocation list\n";
  struct Case {
    std::string var, value;
    bool socketDir;  // the endpoint uses the server's socket directory
  };
  const Case cases[] = {
      {"PGCLIENTENCODING", "LATIN1", false},
      {"PGOPTIONS", "-c default_transaction_read_only=on", false},
      {"PGHOSTADDR", "127.0.0.2", false},
      {"PGHOSTADDR", "127.0.0.2", true},
      {"PGREQUIREPEER", "nobody", true},
      {"PGTZ", "Pacific/Chatham", false},
      {"PGDATESTYLE", "SQL, DMY", false},
      {"PGGEQO", "off", false},
      {"PGSSLCRL", crl, false},
      {"PGSSLCRLDIR", "/nonexistent", false},
      {"PGKRBSRVNAME", "other", false},
      {"PGGSSLIB", "sspi", false},
      {"PGGSSENCMODE", "require", false},
      {"PGCHANNELBINDING", "no-such-mode", false},
      {"PGSSLMINPROTOCOLVERSION", "no-such-version", false},
      {"PGSSLMAXPROTOCOLVERSION", "TLSv1", false},
      {"PGLOADBALANCEHOSTS", "random", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value + (c.socketDir ? " (socket directory)" : ""));
    std::string db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
    Endpoint target{c.socketDir ? pg.socketDir() : pg.host()};
    std::string config = writeConfig(pg, db, target, c.var);
    lpa::test::ProcessSpec launch;
    launch.env = {c.var + "=" + c.value};
    Adapter a = startAdapter(launch, config);
    ASSERT_NE(a.port, 0);
    auto answer = HttpClient(a.port).post("/write", snappyWriteBody(oneSample()));
    EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
    EXPECT_EQ(storedRows(pg, db), kWant);
    a.proc->kill();
    ::unlink(config.c_str());
  }
  ::unlink(crl.c_str());
}

TEST(ConnectEnvPg, ServiceFileOptionsReachTheServer) {
  PgServer& pg = PgServer::shared();
  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  // Every insert takes 1.5 s: longer than the service's statement time-out.
  ASSERT_TRUE(pg.exec("SET search_path TO " + db + R"(;
CREATE FUNCTION lpa_slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_sleep(1.5);
  RETURN NEW;
END $$;
CREATE TRIGGER lpa_slow BEFORE INSERT ON metrics FOR EACH ROW EXECUTE FUNCTION lpa_slow_insert();)",
                      db)
                  .isOk());
  std::string services = ::testing::TempDir() + "lpa-services-" + db;
  // The entry also holds keys the client library does not know: a pool
  // limit and a run-time parameter of the server.
  std::ofstream(services) << "[lpa]\noptions=-c statement_timeout=1000\npool_max_conns=3\nwork_mem=8MB\n";
  std::string config = writeConfig(pg, db, Endpoint{pg.host()}, "service");
  lpa::test::ProcessSpec launch;
  launch.env = {"PGSERVICEFILE=" + services, "PGSERVICE=lpa"};
  Adapter a = startAdapter(launch, config);
  ASSERT_NE(a.port, 0);
  auto answer = HttpClient(a.port).post("/write", snappyWriteBody(oneSample()));
  EXPECT_EQ(answer.status, 500) << answer.body << answer.error;
  EXPECT_NE(answer.body.find("canceling statement due to statement timeout (SQLSTATE 57014)"), std::string::npos)
      << answer.body;
  a.proc->kill();
  ::unlink(services.c_str());
  ::unlink(config.c_str());
}

TEST(ConnectEnvPg, BlackHoledFirstAddressLeavesTheSecondItsOwnTimeout) {
  PgServer& pg = PgServer::shared();
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root and unshare for a private hosts file";
  }
  const std::string name = "lpa-blackhole.test";
  std::string hosts = ::testing::TempDir() + "lpa-hosts-" + std::to_string(::getpid());
  {
    std::ofstream h(hosts);
    h << "::1 " << name << "\n127.0.0.1 " << name << "\n";
    std::ifstream sys("/etc/hosts");
    h << sys.rdbuf();
  }
  // The adapter runs in a mount namespace of its own, where the hosts file
  // maps the name to the black hole first and to the server second.
  auto inNamespace = [&](const std::vector<std::string>& command) {
    lpa::test::ProcessSpec launch;
    launch.path = "/usr/bin/unshare";
    launch.args = {"-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
    launch.args.insert(launch.args.end(), command.begin(), command.end());
    return launch;
  };
  auto all = lpa::test::runProcess(inNamespace({"getent", "ahosts", name}), 10);
  if (all.exitStatus != 0 || all.out.rfind("::1 ", 0) != 0 || all.out.find("127.0.0.1") == std::string::npos) {
    ::unlink(hosts.c_str());
    GTEST_SKIP() << "no private hosts file with ::1 before 127.0.0.1: " << all.out << all.err;
  }
  BlackHole hole;
  if (!hole.open(pg.port())) {
    ::unlink(hosts.c_str());
    GTEST_SKIP() << "cannot listen on [::1]:" << pg.port();
  }

  std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  constexpr int kTimeout = 2;
  std::string config = writeConfig(pg, db, Endpoint{name, kTimeout}, "blackhole");
  lpa::test::ProcessSpec adapter = inNamespace({LPA_BINARY_PATH});
  Adapter a = startAdapter(adapter, config);
  ASSERT_NE(a.port, 0);
  auto start = std::chrono::steady_clock::now();
  auto answer = HttpClient(a.port).post("/write", snappyWriteBody(oneSample()));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answer.status, 200) << answer.body << answer.error << a.proc->stderrText();
  EXPECT_EQ(storedRows(pg, db), kWant);
  // The first address takes its whole time-out; the second connects well
  // within its own.
  EXPECT_GE(seconds, kTimeout - 0.2);
  EXPECT_LT(seconds, 2.0 * kTimeout);
  auto out = a.proc->kill();
  EXPECT_EQ(out.signal, 9) << out.exitStatus;
  ::unlink(config.c_str());
  ::unlink(hosts.c_str());
}

}  // namespace
}  // namespace lpa::testing::write
