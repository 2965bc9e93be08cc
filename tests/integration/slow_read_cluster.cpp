/*
 * Builds the chain from the server outwards: startCluster makes the server, its database and the
 * policies, then the proxy on the server's address. launchAdapter needs the database's name and
 * the proxy's port, so it comes after. write and read go through the adapter, while activity asks
 * the server directly.
 */
#include "integration/slow_read_cluster.h"

#include "integration/process_util.h"
#include "support/read_body.h"

namespace lpa::testing {

void SlowReadCluster::startCluster(int maxConnections, const std::string& insertCheck) {
  pg = PgServer::startPrivate(PgServerOptions{.tls = false});
  ASSERT_NE(pg, nullptr);
  ASSERT_TRUE(pg->exec("ALTER SYSTEM SET max_connections = " + std::to_string(maxConnections)).isOk());
  // max_connections is read at server start only, so the setting needs this restart.
  ASSERT_TRUE(pg->restart().isOk());
  db = pg->createDatabase();
  ASSERT_FALSE(db.empty());
  // IS NOT NULL turns pg_sleep's void into the boolean a policy needs, and FORCE holds the table's
  // owner to the policies too. A plain INSERT is checked by the second policy alone, so it does
  // not sleep.
  const Status st = pg->exec("SET search_path TO " + db +
                                 ";"
                                 "CREATE FUNCTION slow_read() RETURNS boolean LANGUAGE sql VOLATILE AS "
                                 "'SELECT pg_sleep(30) IS NOT NULL';"
                                 "ALTER TABLE metrics ENABLE ROW LEVEL SECURITY;"
                                 "ALTER TABLE metrics FORCE ROW LEVEL SECURITY;"
                                 "CREATE POLICY slow_reads ON metrics FOR SELECT USING (slow_read());"
                                 "CREATE POLICY writes ON metrics FOR INSERT WITH CHECK (" +
                                 insertCheck + ")",
                             db);
  ASSERT_TRUE(st.isOk()) << st.error().message;
  auto p = PgProxy::startPlain(pg->host(), pg->port());
  ASSERT_TRUE(p.isOk()) << p.error().message;
  proxy = std::move(*p);
}

void SlowReadCluster::launchAdapter(const std::string& name, const std::string& endpoint) {
  launch(name + "_" + db, "lumrin_endpoints:\n" + lpa::test::endpointYaml("127.0.0.1", proxy->port(), kScramUser,
                                                                          kScramPassword, db, endpoint));
}

write::HttpAnswer SlowReadCluster::write(int id, const std::string& metric) {
  // Id 7 writes 1.0 at 1007 ms, inside the range that read asks for.
  return write::HttpClient(port).post(
      "/write", write::oneSeriesWriteBody({{"__name__", metric}, {"req", std::to_string(id)}}, {{1.0, 1000 + id}}));
}

write::HttpAnswer SlowReadCluster::read(const std::string& metric) {
  return write::HttpClient(port).post("/read", read::nameReadBody(metric, 0, 1'000'000));
}

int64_t SlowReadCluster::activity(const std::string& condition) {
  auto rows = pg->query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db + "' AND " + condition);
  if (!rows || rows->empty() || !(*rows)[0][0]) return -1;
  return std::stoll(*(*rows)[0][0]);
}

}  // namespace lpa::testing
