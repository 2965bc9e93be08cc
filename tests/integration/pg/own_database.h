// Fixtures whose tests each get a database of their own on the shared test
// cluster, made before the test; `Base` is the fixture they extend.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "integration/pg/proxy.h"
#include "integration/pg/test_db.h"

namespace lpa::testing {

template <class Base = ::testing::Test>
struct OwnDatabase : Base {
  void SetUp() override {
    db = pg.createDatabase();
    ASSERT_FALSE(db.empty());
  }

  PgServer& pg = PgServer::shared();
  std::string db;
};

// The same, with the fault proxy in front of the cluster, passing everything
// on until a test tells it otherwise.
template <class Base = ::testing::Test>
struct OwnDatabaseBehindProxy : OwnDatabase<Base> {
  void SetUp() override {
    OwnDatabase<Base>::SetUp();
    if (this->HasFatalFailure()) return;
    auto p = PgProxy::startPlain(this->pg.host(), this->pg.port());
    ASSERT_TRUE(p.isOk()) << p.error().message;
    proxy = std::move(*p);
  }

  std::unique_ptr<PgProxy> proxy;
};

}  // namespace lpa::testing
