/*
 * Gathers connection keys from several sources into one map by writing the layers from weakest to
 * strongest, each overwriting the keys it shares with those before. The service section is the
 * exception: its name and file path can come from any other layer, so it is read only after those
 * are merged.
 */
#include "lumrin/key_merge.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "lumrin/service_file.h"

namespace lpa::lumrin {

namespace {

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

KeyMap defaults(const ResolveEnvironment& env) {
  KeyMap m;
  m["host"] = "localhost";
  // The first directory that exists becomes the host; with none, "localhost" stays.
  for (const auto& d : env.socketDirs) {
    if (fileExists(d)) {
      m["host"] = d;
      break;
    }
  }
  m["port"] = "5432";
  if (env.osUser) m["user"] = *env.osUser;
  if (env.homeDir) {
    const std::string& h = *env.homeDir;
    m["passfile"] = h + "/.pgpass";
    m["servicefile"] = h + "/.pg_service.conf";
    std::string dir = h + "/.postgresql/";
    // Certificate and key are set only as a pair, so a lone file of the two never yields half a
    // client identity.
    if (fileExists(dir + "postgresql.crt") && fileExists(dir + "postgresql.key")) {
      m["sslcert"] = dir + "postgresql.crt";
      m["sslkey"] = dir + "postgresql.key";
    }
    if (fileExists(dir + "root.crt")) m["sslrootcert"] = dir + "root.crt";
  }
  m["target_session_attrs"] = "any";
  return m;
}

KeyMap fromEnvironment(const ResolveEnvironment& env) {
  static const std::pair<const char*, const char*> table[] = {
      {"PGHOST", "host"},
      {"PGPORT", "port"},
      {"PGDATABASE", "database"},
      {"PGUSER", "user"},
      {"PGPASSWORD", "password"},
      {"PGPASSFILE", "passfile"},
      {"PGAPPNAME", "application_name"},
      {"PGCONNECT_TIMEOUT", "connect_timeout"},
      {"PGSSLMODE", "sslmode"},
      {"PGSSLKEY", "sslkey"},
      {"PGSSLCERT", "sslcert"},
      {"PGSSLSNI", "sslsni"},
      {"PGSSLROOTCERT", "sslrootcert"},
      {"PGSSLPASSWORD", "sslpassword"},
      {"PGTARGETSESSIONATTRS", "target_session_attrs"},
      {"PGSERVICE", "service"},
      {"PGSERVICEFILE", "servicefile"},
  };
  KeyMap m;
  if (!env.getenv) return m;
  for (auto [var, key] : table) {
    auto v = env.getenv(var);
    // An empty variable counts as unset, so PGPORT="" leaves the default 5432 in place.
    if (v && !v->empty()) m[key] = *v;
  }
  return m;
}

}  // namespace

ResolveEnvironment ResolveEnvironment::process() {
  ResolveEnvironment env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, leaving res null, hence both checks. The
  // strings res points to live in buf and are copied out here.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    env.osUser = res->pw_name;
    if (res->pw_dir && *res->pw_dir) env.homeDir = res->pw_dir;
  }
  // A non-empty HOME overrides the home directory of the user database.
  if (const char* h = std::getenv("HOME"); h && *h) env.homeDir = h;
  return env;
}

Result<KeyMap> mergeKeys(const KeyMap& fromDsn, const ResolveEnvironment& env) {
  KeyMap merged = defaults(env);
  for (auto& [k, v] : fromEnvironment(env)) merged[k] = v;
  for (auto& [k, v] : fromDsn) merged[k] = v;
  if (const std::string service = keyValue(merged, "service"); !service.empty()) {
    auto section = readServiceFile(keyValue(merged, "servicefile"), service);
    if (!section) return section.error();
    // The service entry sits below the connection string.
    for (auto& [k, v] : section.value()) merged[k] = v;
    // The section has just overwritten keys of the connection string, so these are laid on top
    // again. With PGPORT=5433, a section port of 6000 and a string port of 7000, the result is
    // 7000; without the string's port it is 6000.
    for (auto& [k, v] : fromDsn) merged[k] = v;
  }
  return merged;
}

}  // namespace lpa::lumrin
