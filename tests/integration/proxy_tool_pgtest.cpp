// The proxy program (lpa-test-proxy) that scripts/run.sh puts between the
// adapter and PostgreSQL: it reports its port, refuses TLS so that a client
// that prefers TLS goes on in plain text and gets the rewrites, and ends on
// SIGTERM.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "integration/pg/test_db.h"
#include "integration/process_util.h"
#include "lumrin/pg_handles.h"

namespace lpa::testing {
namespace {

TEST(ProxyTool, ForwardsWithRewritesAndStopsOnSigterm) {
  PgServer& pg = PgServer::shared();
  const std::string db = pg.createDatabase();
  ASSERT_FALSE(db.empty());
  const std::string portFile = ::testing::TempDir() + "proxy_tool_" + db + ".port";
  test::ProcessSpec launch;
  launch.path = LPA_TEST_PROXY_PATH;
  launch.args = {"-target", pg.host() + ":" + std::to_string(pg.port()), "-port-file", portFile};
  auto proc = test::Process::start(launch);
  ASSERT_NE(proc, nullptr);
  const uint16_t port = proc->waitForPort();
  ASSERT_NE(port, 0) << proc->stderrText();
  std::string filed;
  std::getline(std::ifstream(portFile), filed);
  EXPECT_EQ(filed, std::to_string(port));
  EXPECT_NE(proc->stdoutText().find("listening on 127.0.0.1:" + filed), std::string::npos);

  // sslmode=prefer asks for TLS first, as the adapter does by default.
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(port) + " user=" + kScramUser +
                          " password=" + kScramPassword + " dbname=" + db + " sslmode=prefer connect_timeout=10";
  lumrin::PGconnPtr c(PQconnectdb(dsn.c_str()));
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_EQ(PQsslInUse(c.get()), 0);
  lumrin::PGresultPtr r(PQexec(c.get(),
                               "SELECT labels['job'], labels['job'] ~ 'node' FROM "
                               "(SELECT '{\"job\":\"node-1\"}'::json AS labels) t"));
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "node-1");
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 1), "f");  // the match covers the whole text
  c.reset();

  ASSERT_EQ(::kill(proc->pid(), SIGTERM), 0);
  auto out = proc->wait(10);
  EXPECT_EQ(out.exitStatus, 0) << out.err;
  ::unlink(portFile.c_str());
}

TEST(ProxyTool, RefusesAnIncompleteCommandLine) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"-target", "127.0.0.1"}, {"-target", "127.0.0.1:0"}, {"-bogus"}}) {
    test::ProcessSpec launch;
    launch.path = LPA_TEST_PROXY_PATH;
    launch.args = args;
    auto out = test::runProcess(launch, 10);
    EXPECT_EQ(out.exitStatus, 2) << out.err;
    EXPECT_NE(out.err.find("usage: lpa-test-proxy"), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace lpa::testing
