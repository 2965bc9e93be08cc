/*
 * Turns a connection string into settings: the string is parsed, merged with the environment's
 * keys, and the merged map then feeds the credentials, time-out, pool limits, session target and
 * attempt list in turn. The first failure ends the work, and resolveConnString puts the masked
 * string in front of its reason. Keys that neither key set names fall through to the run-time
 * parameters. The password file is consulted last, because its lookup needs the first attempt as
 * well as the database and user.
 */
#include "lumrin/resolve.h"

#include <algorithm>
#include <set>
#include <thread>

#include "lumrin/attempts.h"
#include "lumrin/dsn.h"
#include "lumrin/duration.h"
#include "lumrin/pass_file.h"

namespace lpa::lumrin {

namespace {

// A key left out of this set and of poolAndStatementKeys() would end up among the run-time
// parameters, so a new connection key must be added here too.
const std::set<std::string>& connectionKeys() {
  static const std::set<std::string> k{"host",     "port",       "database",        "user",
                                       "password", "passfile",   "connect_timeout", "sslmode",
                                       "sslkey",   "sslcert",    "sslrootcert",     "sslpassword",
                                       "sslsni",   "krbspn",     "krbsrvname",      "target_session_attrs",
                                       "service",  "servicefile"};
  return k;
}

const std::set<std::string>& poolAndStatementKeys() {
  static const std::set<std::string> k{"pool_max_conns",           "pool_min_conns",
                                       "pool_max_conn_lifetime",   "pool_max_conn_idle_time",
                                       "pool_health_check_period", "pool_max_conn_lifetime_jitter",
                                       "statement_cache_capacity", "description_cache_capacity",
                                       "default_query_exec_mode"};
  return k;
}

Status takePoolAndStatementKeys(const KeyMap& k, ConnSettings& s) {
  // Writes `dst` only after a successful parse. A missing key succeeds and keeps the default from
  // PoolLimits, such as 30 minutes for maxIdleTime.
  auto dur = [&](const char* key, Clock::duration& dst) -> Status {
    auto it = k.find(key);
    if (it == k.end()) return Status::ok();
    auto d = parseDuration(it->second);
    if (!d) return Error(std::string("invalid ") + key + ": " + it->second);
    dst = *d;
    return Status::ok();
  };
  if (auto it = k.find("pool_max_conns"); it != k.end()) {
    auto v = parseInteger<int32_t>(it->second);
    if (!v) return Error("cannot parse pool_max_conns: " + it->second);
    if (*v < 1) return Error("pool_max_conns too small: " + std::to_string(*v));
    s.pool.maxConns = *v;
  } else {
    // hardware_concurrency() may return 0 when the count is unknown, which the floor of 4 covers:
    // 2 threads give 4, 16 give 16.
    s.pool.maxConns = std::max<int32_t>(4, static_cast<int32_t>(std::thread::hardware_concurrency()));
  }
  if (auto it = k.find("pool_min_conns"); it != k.end()) {
    auto v = parseInteger<int32_t>(it->second);
    if (!v) return Error("cannot parse pool_min_conns: " + it->second);
    s.pool.minConns = *v;
  }
  if (auto st = dur("pool_max_conn_lifetime", s.pool.maxLifetime); !st) return st;
  if (auto st = dur("pool_max_conn_idle_time", s.pool.maxIdleTime); !st) return st;
  if (auto st = dur("pool_health_check_period", s.pool.healthCheckPeriod); !st) return st;
  if (auto st = dur("pool_max_conn_lifetime_jitter", s.pool.lifetimeJitter); !st) return st;
  // Accepted for compatibility with connection strings written for other
  // clients, checked, and without effect: the adapter prepares its one
  // insert statement per connection and parses each select once.
  for (const char* key : {"statement_cache_capacity", "description_cache_capacity"}) {
    if (auto it = k.find(key); it != k.end()) {
      auto v = parseInteger<uint32_t>(it->second);
      // The limit is that of a signed 32-bit number: 2147483648 fits the parsed type and is still
      // refused.
      if (!v || *v > INT32_MAX) return Error(std::string("cannot parse ") + key + ": " + it->second);
    }
  }
  if (auto it = k.find("default_query_exec_mode"); it != k.end()) {
    static const std::set<std::string> modes{"cache_statement", "cache_describe", "describe_exec", "exec",
                                             "simple_protocol"};
    if (!modes.count(it->second)) return Error("invalid default_query_exec_mode: " + it->second);
  }
  return Status::ok();
}

Result<ConnSettings> resolveKeys(std::string_view dsn, const ResolveEnvironment& env, const ResolveOptions& opts) {
  auto parsed = parseConnString(dsn);
  if (!parsed) return parsed.error();
  const KeyMap& fromDsn = parsed.value();

  auto mergedKeys = mergeKeys(fromDsn, env);
  if (!mergedKeys) return mergedKeys.error();
  const KeyMap& merged = mergedKeys.value();

  ConnSettings s;
  s.database = keyValue(merged, "database");
  s.user = keyValue(merged, "user");
  s.password = keyValue(merged, "password");

  // An empty value skips the parse and leaves 0, no limit, just as an explicit 0 does.
  if (auto t = keyValue(merged, "connect_timeout"); !t.empty()) {
    auto v = parseInteger<int64_t>(t);
    if (!v) return Error("invalid connect_timeout (" + t + ")");
    if (*v < 0) return Error("negative timeout");
    s.connectTimeoutSeconds = *v;
  }
  if (auto st = takePoolAndStatementKeys(merged, s); !st) return st.error();

  std::string tsa = keyValue(merged, "target_session_attrs");
  if (tsa.empty()) tsa = "any";
  static const std::set<std::string> kinds{"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
  if (!kinds.count(tsa)) return Error("unknown target_session_attrs value: " + tsa);
  s.targetSessionAttrs = tsa;

  auto attempts = buildAttempts(merged, opts.endpointTls);
  if (!attempts) return attempts.error();
  s.attempts = std::move(attempts.value());

  // Walks the merged map, not just the string's own keys, so an unlisted key from a lower layer is
  // passed on as well. For example, application_name is copied while sslmode is skipped.
  for (auto& [k, v] : merged) {
    if (connectionKeys().count(k) || poolAndStatementKeys().count(k)) continue;
    s.runtimeParams[k] = v;
  }

  // A password already found in the merged keys wins, and the file is then not read. Only the
  // first attempt's host and port are looked up, so the one password found serves the whole
  // attempt list.
  if (const std::string passFile = keyValue(merged, "passfile"); s.password.empty() && !passFile.empty()) {
    const Attempt& primary = s.attempts.front();
    // A socket directory is looked up under the name "localhost", not under its path.
    const std::string host = primary.isSocketDir() ? "localhost" : primary.host;
    // Finding no password is not an error here: the password just stays empty.
    if (auto pw = passwordFromFile(passFile, host, std::to_string(primary.port), s.database, s.user)) {
      s.password = *pw;
    }
  }
  return s;
}

}  // namespace

Result<ConnSettings> resolveConnString(std::string_view dsn, const ResolveEnvironment& env,
                                       const ResolveOptions& opts) {
  auto s = resolveKeys(dsn, env, opts);
  // Masked before the outcome is tested, because the error message and the successful settings
  // both carry it.
  std::string masked = maskPassword(dsn);
  if (!s) return Error("cannot parse `" + masked + "`: " + s.error().message);
  s->maskedDsn = masked;
  return s;
}

}  // namespace lpa::lumrin
