// A real PostgreSQL cluster for the integration tests, set up by
// scripts/test-db.sh: TLS with a per-cluster CA, backslash escapes in
// literals, the millisecond comparison operators of scripts/schema.sql, and
// a template database that createDatabase() clones.
//
// shared() is the cluster of the whole test process. When LPA_TEST_PG_INFO
// names the info file of a cluster started by `scripts/test-db.sh start DIR`
// (one for the whole test run), that one is used; otherwise the process
// starts its own in a temporary directory and removes it at exit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace lpa::testing {

// Test credentials of the users every cluster has (mirrored in
// scripts/test-db.sh). All but kNoConnectUser may connect to every database
// made by createDatabase() and have full rights on its schema and table.
inline constexpr const char* kScramUser = "lpa_scram";  // scram-sha-256
inline constexpr const char* kScramPassword = "scram-test-secret";
inline constexpr const char* kMd5User = "lpa_md5";  // md5, stored as md5 hash
inline constexpr const char* kMd5Password = "md5-test-secret";
inline constexpr const char* kPlainUser = "lpa_plain";  // clear-text password
inline constexpr const char* kPlainPassword = "plain-test-secret";
inline constexpr const char* kTlsUser = "lpa_tls";  // scram, login over TLS only
inline constexpr const char* kTlsPassword = "tls-test-secret";
// Logs in (scram-sha-256) but lacks CONNECT on the test databases: 42501.
inline constexpr const char* kNoConnectUser = "lpa_noconnect";
inline constexpr const char* kNoConnectPassword = "noconnect-test-secret";
// Superuser; trusted over the unix socket only (no TCP login).
inline constexpr const char* kSuperUser = "postgres";

struct PgServerOptions {
  bool tls = true;  // ssl=on with the generated certificate
};

// Text rows of a query result; NULL is nullopt.
using Rows = std::vector<std::vector<std::optional<std::string>>>;

class PgServer {
 public:
  // The cluster shared by all tests of this process. Exits the process with
  // a message when no cluster can be started.
  static PgServer& shared();
  // A cluster of its own, stopped and removed when the object goes.
  // On failure: a gtest failure with the reason, and nullptr.
  static std::unique_ptr<PgServer> startPrivate(PgServerOptions opts = {});

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  const std::string& socketDir() const { return socketDir_; }
  // The CA that signed the server certificate; empty without TLS.
  const std::string& caCertFile() const { return caFile_; }
  bool tls() const { return tls_; }
  // The cluster's directory (data, run, tls, info).
  const std::string& dir() const { return dir_; }

  // Stopping and starting keep the port. start() on a running server and
  // stop() on a stopped one do nothing.
  Status stop();
  Status start();
  Status restart();
  bool isRunning() const;

  // As superuser over the unix socket; several statements may be joined
  // with ';'. query() returns the rows of the last statement.
  Status exec(const std::string& sql, const std::string& db = "postgres") const;
  Result<Rows> query(const std::string& sql, const std::string& db = "postgres") const;

  // A new database with a unique name, holding a schema of the same name
  // with the table metrics and the operators (withTable=false: the schema
  // and operators, but no table). Returns the name; on failure a gtest
  // failure with the reason, and an empty name.
  std::string createDatabase(bool withTable = true) const;

  // Test hook: inserts into metrics of `db` whose labels hold a member
  // "reject" fail with that member's value as SQLSTATE and the message
  // "rejected by test trigger".
  Status installRejectTrigger(const std::string& db) const;

  // A key/value connection string for the given user over TCP, without
  // TLS settings beyond `sslmode` (and sslrootcert=caCertFile() for the
  // verifying modes).
  std::string dsn(const std::string& user, const std::string& password, const std::string& db,
                  const std::string& sslmode = "disable") const;

 private:
  PgServer() = default;
  static Result<std::unique_ptr<PgServer>> launch(const std::string& dir, bool owned, const PgServerOptions& opts);
  Status loadInfo(const std::string& infoFile);

  std::string dir_;     // the cluster's directory
  bool owned_ = false;  // started by this process: stop and remove at the end
  std::string host_, socketDir_, caFile_, superuser_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace lpa::testing
