// The fixture of the tests of queries given up by their caller: a private
// cluster without TLS whose reads of `metrics` sleep 30 s a row (a
// row-security policy), a wire proxy in front of it, and the real adapter
// binary on the proxy, with small writes and reads of one metric name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "integration/adapter_test.h"
#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"
#include "support/write_body.h"

namespace lpa::testing {

struct SlowReadCluster : lpa::test::AdapterTest {
  // The cluster with `maxConnections` server slots, the slow reads, inserts
  // allowed where `insertCheck` (SQL of a row of `metrics`) holds, and the
  // proxy.
  void startCluster(int maxConnections, const std::string& insertCheck);
  // The adapter on the proxy as "<name>_<database>.yml", with `endpoint`
  // added to its one endpoint.
  void launchAdapter(const std::string& name, const std::string& endpoint);

  // One sample of `metric` (labelled req=`id`) written, or a read of every
  // sample of `metric`.
  write::HttpAnswer write(int id, const std::string& metric);
  write::HttpAnswer read(const std::string& metric);
  // What the server counts in pg_stat_activity of the test database where
  // `condition` (SQL) holds; -1 when it cannot tell.
  int64_t activity(const std::string& condition);

  std::unique_ptr<PgServer> pg;
  std::string db;
  std::unique_ptr<PgProxy> proxy;
};

}  // namespace lpa::testing
