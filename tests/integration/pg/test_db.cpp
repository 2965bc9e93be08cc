/*
 * Controls a PostgreSQL cluster through a bash script run as a child process, and talks to it with
 * libpq. launch() runs the script and then loadInfo() reads the connection details from the info
 * file in the cluster's directory; the other methods depend on those fields. query() opens a new
 * superuser connection for each call, and exec(), createDatabase() and installRejectTrigger() all
 * go through it. The owned_ flag decides whether the destructor stops and removes the cluster or
 * leaves it running for others.
 */
#include "integration/pg/test_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

extern char** environ;

namespace lpa::testing {
namespace {

const char* scriptPath() { return LPA_SOURCE_DIR "/scripts/test-db.sh"; }

// A file that cannot be opened gives an empty string, so a failed script without a log still
// yields an error text.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs scripts/test-db.sh with `args`; its output goes to `log`, whose tail
// becomes the error text when the script fails.
Status runScript(const std::vector<std::string>& args, const std::string& log) {
  // `argv` owns the strings and `cargv` only points into them, so `argv` must not change once the
  // pointers are taken.
  std::vector<std::string> argv{"/bin/bash", scriptPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Follows the open of descriptor 1, so that standard error joins the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The server and its watcher outlive the script: they must not keep the
  // test's sockets and pipes open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return Error(std::string("cannot run test-db.sh: ") + std::strerror(rc));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error(std::string("waitpid: ") + std::strerror(errno));
  }
  // A script ended by a signal counts as failed too, not only one with a nonzero exit status.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Status::ok();
  std::string out = readFile(log);
  if (out.size() > 4000) out = out.substr(out.size() - 4000);
  return Error("test-db.sh " + args.at(0) + " failed: " + out);
}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Without a result the reason is held by the connection. libpq ends its messages with a newline,
// which is trimmed so that the text can be embedded in a longer one.
std::string resultError(const PGresult* r, PGconn* c) {
  const char* msg = r ? PQresultErrorMessage(r) : PQerrorMessage(c);
  std::string s = msg ? msg : "unknown error";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

PgServer& PgServer::shared() {
  // The function-local static starts the cluster once, on first use, even with several threads
  // calling. At normal exit its destructor runs ~PgServer().
  static std::unique_ptr<PgServer> server = [] {
    const char* info = std::getenv("LPA_TEST_PG_INFO");
    if (info && *info) {
      std::unique_ptr<PgServer> s(new PgServer());
      // owned_ stays false on this path, so this process leaves the cluster running when it exits.
      Status st = s->loadInfo(info);
      if (!st) {
        std::fprintf(stderr, "test database %s unusable: %s\n", info, st.error().text().c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
      // loadInfo() does not set the directory; it is taken from where the info file lies, so
      // /tmp/x/info gives /tmp/x.
      s->dir_ = std::filesystem::path(info).parent_path().string();
      return s;
    }
    char tmpl[] = "/tmp/lpa-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      std::_Exit(1);
    }
    auto r = launch(tmpl, true, PgServerOptions{});
    if (!r) {
      std::fprintf(stderr, "test database could not start: %s\n", r.error().text().c_str());
      std::fflush(stderr);
      // Cleaned up by hand, because _Exit runs no destructors.
      std::filesystem::remove_all(tmpl);
      std::_Exit(1);
    }
    return std::move(r.value());
  }();
  return *server;
}

std::unique_ptr<PgServer> PgServer::startPrivate(PgServerOptions opts) {
  char tmpl[] = "/tmp/lpa-pg-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return nullptr;
  }
  auto r = launch(tmpl, true, opts);
  if (!r) {
    ADD_FAILURE() << "private test database could not start: " << r.error().text();
    // The error_code overload keeps a failed removal from throwing out of the test.
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return nullptr;
  }
  return std::move(r.value());
}

Result<std::unique_ptr<PgServer>> PgServer::launch(const std::string& dir, bool owned, const PgServerOptions& opts) {
  std::unique_ptr<PgServer> s(new PgServer());
  s->dir_ = dir;
  // Set before the script runs: if the start or loadInfo() fails, the destructor of `s` still
  // stops and removes what was set up.
  s->owned_ = owned;
  std::vector<std::string> args{"start", dir, "--owner-pid", std::to_string(getpid())};
  if (!opts.tls) args.push_back("--no-tls");
  // The log lies beside the directory, not in it. It can go in either case, since runScript() has
  // already copied its tail into the error.
  if (Status st = runScript(args, dir + ".log"); !st) {
    std::filesystem::remove(dir + ".log");
    return st.error();
  }
  std::filesystem::remove(dir + ".log");
  if (Status st = s->loadInfo(dir + "/info"); !st) return st.error();
  return s;
}

Status PgServer::loadInfo(const std::string& infoFile) {
  std::ifstream in(infoFile);
  if (!in) return Error("cannot read " + infoFile);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may itself contain one: ca_file=/a=b gives /a=b. Lines
    // without '=' are skipped, and the last of repeated keys wins.
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  host_ = kv["host"];
  socketDir_ = kv["socket_dir"];
  caFile_ = kv["ca_file"];
  superuser_ = kv["superuser"].empty() ? kSuperUser : kv["superuser"];
  tls_ = kv["tls"] == "1";
  // A missing port is an empty string here, on which stoi throws, as it does on text that does not
  // start with a number.
  try {
    port_ = std::stoi(kv["port"]);
  } catch (...) {
    return Error("no port in " + infoFile);
  }
  if (host_.empty() || socketDir_.empty()) return Error("incomplete " + infoFile);
  return Status::ok();
}

namespace {

// Runs the script with `args` on the cluster in `dir`, its output in a log
// beside the cluster that is removed afterwards (a failure carries its tail).
Status runOnCluster(const std::vector<std::string>& args, const std::string& dir) {
  const std::string log = dir + "." + args.front() + ".log";
  Status st = runScript(args, log);
  std::error_code ec;
  std::filesystem::remove(log, ec);
  return st;
}

}  // namespace

PgServer::~PgServer() {
  if (!owned_) return;
  (void)runOnCluster({"stop", dir_, "--remove"}, dir_);
}

// Without --remove, unlike the destructor, so that start() can bring the same cluster up again.
Status PgServer::stop() { return runOnCluster({"stop", dir_}, dir_); }

// The info file is not read again: port_ and the other fields keep their values from launch.
Status PgServer::start() { return runOnCluster({"start", dir_}, dir_); }

Status PgServer::restart() {
  if (Status st = stop(); !st) return st;
  return start();
}

bool PgServer::isRunning() const {
  std::string port = std::to_string(port_);
  const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
  const char* vals[] = {socketDir_.c_str(), port.c_str(), superuser_.c_str(), "postgres", "5", nullptr};
  // Only a server that accepts connections gives PQPING_OK; one still starting up or shutting down
  // counts as not running.
  return PQpingParams(keys, vals, 0) == PQPING_OK;
}

Result<Rows> PgServer::query(const std::string& sql, const std::string& db) const {
  std::string port = std::to_string(port_);
  // A host that is an absolute path makes libpq use the unix socket in that directory; the port is
  // still needed, as it is part of the socket's file name. The statement timeout of 60000 ms keeps
  // a blocked statement from hanging the test run.
  const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", "options", nullptr};
  const char* vals[] = {socketDir_.c_str(),           port.c_str(), superuser_.c_str(), db.c_str(), "10",
                        "-c statement_timeout=60000", nullptr};
  ConnPtr conn(PQconnectdbParams(keys, vals, 0));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    return Error("superuser connection to " + db + ": " + resultError(nullptr, conn.get()));
  }
  ResultPtr res(PQexec(conn.get(), sql.c_str()));
  // PQexec returns null when, for example, memory runs out; that is treated like a fatal error.
  ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    // Errors raised by libpq itself carry no SQLSTATE; the code is then empty.
    const char* code = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    return Error(resultError(res.get(), conn.get()), code ? code : "");
  }
  Rows rows;
  if (st == PGRES_TUPLES_OK) {
    int n = PQntuples(res.get()), m = PQnfields(res.get());
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
      std::vector<std::optional<std::string>> row;
      row.reserve(m);
      for (int j = 0; j < m; ++j) {
        // PQgetvalue returns an empty string for NULL, so only this check tells the two apart.
        if (PQgetisnull(res.get(), i, j)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(res.get(), i, j), PQgetlength(res.get(), i, j)));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Status PgServer::exec(const std::string& sql, const std::string& db) const { return query(sql, db).status(); }

std::string PgServer::createDatabase(bool withTable) const {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() & 0xffffff;
  char name[64];
  // With process 4242, its first call and salt 0xab the name is t_4242_0_0000ab. The counter
  // separates calls and the salt separates processes that get the same id on a long-lived cluster.
  // Lower case, digits and underscores need no quoting in SQL.
  std::snprintf(name, sizeof name, "t_%d_%d_%06x", static_cast<int>(getpid()), counter++, salt);
  std::string db = name;
  // Sent on its own: CREATE DATABASE cannot run in a transaction block, and statements joined in
  // one PQexec form one.
  Status st = exec("CREATE DATABASE " + db + " TEMPLATE lpa_template");
  // PUBLIC may connect to a new database by default, and grants on the template database are not
  // copied, so access is narrowed for each database.
  if (st) st = exec("REVOKE CONNECT ON DATABASE " + db + " FROM PUBLIC");
  if (st) st = exec("GRANT CONNECT ON DATABASE " + db + " TO lpa_users");
  if (st) {
    std::string sql = "ALTER SCHEMA lpa_template RENAME TO " + db;
    if (!withTable) sql += "; DROP TABLE " + db + ".metrics";
    // Runs connected to the new database, because a schema can only be renamed from inside its own
    // database.
    st = exec(sql, db);
  }
  if (!st) {
    ADD_FAILURE() << "createDatabase " << db << ": " << st.error().text();
    return "";
  }
  return db;
}

Status PgServer::installRejectTrigger(const std::string& db) const {
  // A row with labels {"reject":"23514"} fails with SQLSTATE 23514; a row without that member
  // passes through RETURN NEW unchanged. The search_path holds for the whole string, so function
  // and trigger land in the schema named like the database.
  return exec("SET search_path TO " + db + R"(;
CREATE FUNCTION lpa_reject_trigger() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.labels IS NOT NULL AND NEW.labels->>'reject' IS NOT NULL THEN
    RAISE EXCEPTION USING ERRCODE = NEW.labels->>'reject', MESSAGE = 'rejected by test trigger';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER lpa_reject BEFORE INSERT ON metrics
  FOR EACH ROW EXECUTE FUNCTION lpa_reject_trigger();)",
              db);
}

std::string PgServer::dsn(const std::string& user, const std::string& password, const std::string& db,
                          const std::string& sslmode) const {
  std::string s = "host=" + host_ + " port=" + std::to_string(port_) + " user=" + user;
  // Empty settings are left out: libpq skips blanks after '=' and would take the next setting as
  // the value. The values are not quoted, so they must not contain spaces, quotes or backslashes.
  if (!password.empty()) s += " password=" + password;
  if (!db.empty()) s += " dbname=" + db;
  s += " sslmode=" + sslmode;
  if ((sslmode == "verify-ca" || sslmode == "verify-full") && !caFile_.empty()) {
    s += " sslrootcert=" + caFile_;
  }
  s += " connect_timeout=10";
  return s;
}

}  // namespace lpa::testing
