#include "lumrin/resolve.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <libpq-fe.h>

#include "lumrin/dsn.h"

namespace lpa::lumrin {

namespace {

using KeyMap = std::map<std::string, std::string>;

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> readFile(const std::string& path, std::string* why = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why) *why = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    if (why) *why = "read failed";
    return std::nullopt;
  }
  return ss.str();
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

template <class T>
std::optional<T> parseInt(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const std::set<std::string>& connectionKeys() {
  static const std::set<std::string> k{"host",        "port",          "database",   "user",        "password",
                                       "passfile",    "connect_timeout", "sslmode",  "sslkey",      "sslcert",
                                       "sslrootcert", "sslpassword",   "sslsni",     "krbspn",      "krbsrvname",
                                       "target_session_attrs", "service", "servicefile"};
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

KeyMap defaults(const ResolveEnvironment& env) {
  KeyMap m;
  m["host"] = "localhost";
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
    if (v && !v->empty()) m[key] = *v;
  }
  return m;
}

// Reads the section `service` of a connection service file.
Result<KeyMap> readService(const std::string& path, const std::string& service) {
  auto text = readFile(path);
  if (!text) return Error("failed to read service file: " + path);
  KeyMap m;
  bool inSection = false, found = false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      inSection = t.substr(1, t.size() - 2) == service;
      if (inSection) found = true;
      continue;
    }
    if (!inSection) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) return Error("failed to read service file: " + path);
    std::string key = trim(t.substr(0, eq));
    std::string val = trim(t.substr(eq + 1));
    if (key == "dbname") key = "database";
    m[key] = val;
  }
  if (!found) return Error("unable to find service: " + service);
  return m;
}

Status checkReadable(const std::string& what, const std::string& path) {
  std::string why;
  if (!readFile(path, &why)) return Error("unable to read " + what + ": open " + path + ": " + why);
  return Status::ok();
}

Result<TlsSettings> tlsFromKeys(const KeyMap& k) {
  TlsSettings t;
  auto get = [&](const char* key) {
    auto it = k.find(key);
    return it == k.end() ? std::string() : it->second;
  };
  t.rootCert = get("sslrootcert");
  t.cert = get("sslcert");
  t.key = get("sslkey");
  t.keyPassword = get("sslpassword");
  if (auto s = get("sslsni"); !s.empty()) t.sni = s;
  if (!t.rootCert.empty()) {
    if (auto st = checkReadable("CA file", t.rootCert); !st) return st.error();
  }
  if (t.cert.empty() != t.key.empty()) return Error(R"(both "sslcert" and "sslkey" are required)");
  if (!t.cert.empty()) {
    if (auto st = checkReadable("cert file", t.cert); !st) return st.error();
    if (auto st = checkReadable("key file", t.key); !st) return st.error();
  }
  return t;
}

Result<std::vector<Attempt>> buildAttempts(const KeyMap& k, const ResolveOptions& opts) {
  auto get = [&](const char* key) {
    auto it = k.find(key);
    return it == k.end() ? std::string() : it->second;
  };
  std::string mode = get("sslmode");
  if (mode.empty()) mode = "prefer";
  // An endpoint with TLS of its own replaces the TLS part of every attempt:
  // the TLS keys are neither checked nor read.
  if (opts.endpointTls) mode = "require";
  static const std::set<std::string> modes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
  if (!modes.count(mode)) return Error("sslmode is invalid");

  std::optional<TlsSettings> tls;
  if (opts.endpointTls) {
    tls = TlsSettings{};
  } else if (mode != "disable") {
    auto t = tlsFromKeys(k);
    if (!t) return t.error();
    tls = std::move(t.value());
    if (mode == "verify-ca" || mode == "verify-full") tls->mode = mode;
  }

  auto hosts = split(get("host"), ',');
  auto ports = split(get("port"), ',');
  std::vector<Attempt> out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& portText = i < ports.size() ? ports[i] : ports[0];
    auto port = parseInt<uint32_t>(portText);
    if (!port || *port < 1 || *port > 65535) return Error("invalid port: " + portText);
    Attempt a;
    a.host = hosts[i];
    a.port = static_cast<uint16_t>(*port);
    if (a.isSocketDir() || mode == "disable") {
      out.push_back(a);
      continue;
    }
    Attempt plain = a;
    a.tls = tls;
    // The TLS attempt of "allow" and "prefer" verifies nothing, even when a
    // root certificate file is at hand.
    if (mode == "allow" || mode == "prefer") a.tls->rootCert.clear();
    if (mode == "allow") {
      out.push_back(plain);
      out.push_back(a);
    } else if (mode == "prefer") {
      out.push_back(a);
      out.push_back(plain);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

Status takePoolAndStatementKeys(const KeyMap& k, ConnSettings& s) {
  auto dur = [&](const char* key, Clock::duration& dst) -> Status {
    auto it = k.find(key);
    if (it == k.end()) return Status::ok();
    auto d = parseDuration(it->second);
    if (!d) return Error(std::string("invalid ") + key + ": " + it->second);
    dst = *d;
    return Status::ok();
  };
  if (auto it = k.find("pool_max_conns"); it != k.end()) {
    auto v = parseInt<int32_t>(it->second);
    if (!v) return Error("cannot parse pool_max_conns: " + it->second);
    if (*v < 1) return Error("pool_max_conns too small: " + std::to_string(*v));
    s.pool.maxConns = *v;
  } else {
    s.pool.maxConns = std::max<int32_t>(4, static_cast<int32_t>(std::thread::hardware_concurrency()));
  }
  if (auto it = k.find("pool_min_conns"); it != k.end()) {
    auto v = parseInt<int32_t>(it->second);
    if (!v) return Error("cannot parse pool_min_conns: " + it->second);
    s.pool.minConns = *v;
  }
  if (auto st = dur("pool_max_conn_lifetime", s.pool.maxLifetime); !st) return st;
  if (auto st = dur("pool_max_conn_idle_time", s.pool.maxIdleTime); !st) return st;
  if (auto st = dur("pool_health_check_period", s.pool.healthCheckPeriod); !st) return st;
  if (auto st = dur("pool_max_conn_lifetime_jitter", s.pool.lifetimeJitter); !st) return st;
  for (auto [key, dst] : {std::pair{"statement_cache_capacity", &s.statementCacheCapacity},
                          std::pair{"description_cache_capacity", &s.descriptionCacheCapacity}}) {
    if (auto it = k.find(key); it != k.end()) {
      auto v = parseInt<uint32_t>(it->second);
      if (!v || *v > INT32_MAX) return Error(std::string("cannot parse ") + key + ": " + it->second);
      *dst = static_cast<int>(*v);
    }
  }
  if (auto it = k.find("default_query_exec_mode"); it != k.end()) {
    static const std::set<std::string> modes{"cache_statement", "cache_describe", "describe_exec", "exec",
                                             "simple_protocol"};
    if (!modes.count(it->second)) return Error("invalid default_query_exec_mode: " + it->second);
    s.defaultQueryExecMode = it->second;
  }
  return Status::ok();
}

Result<ConnSettings> resolveKeys(std::string_view dsn, const ResolveEnvironment& env, const ResolveOptions& opts) {
  auto parsed = parseConnString(dsn);
  if (!parsed) return parsed.error();
  const KeyMap& fromDsn = parsed.value();

  KeyMap merged = defaults(env);
  for (auto& [k, v] : fromEnvironment(env)) merged[k] = v;
  for (auto& [k, v] : fromDsn) merged[k] = v;
  if (auto it = merged.find("service"); it != merged.end() && !it->second.empty()) {
    auto file = merged.count("servicefile") ? merged["servicefile"] : std::string();
    auto svc = readService(file, it->second);
    if (!svc) return svc.error();
    // The service entry sits below the connection string.
    for (auto& [k, v] : svc.value()) merged[k] = v;
    for (auto& [k, v] : fromDsn) merged[k] = v;
  }

  ConnSettings s;
  auto get = [&](const char* key) {
    auto it = merged.find(key);
    return it == merged.end() ? std::string() : it->second;
  };
  s.database = get("database");
  s.user = get("user");
  s.password = get("password");

  if (auto t = get("connect_timeout"); !t.empty()) {
    auto v = parseInt<int64_t>(t);
    if (!v) return Error("invalid connect_timeout (" + t + ")");
    if (*v < 0) return Error("negative timeout");
    s.connectTimeoutSeconds = *v;
  }
  if (auto st = takePoolAndStatementKeys(merged, s); !st) return st.error();

  std::string tsa = get("target_session_attrs");
  if (tsa.empty()) tsa = "any";
  static const std::set<std::string> kinds{"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
  if (!kinds.count(tsa)) return Error("unknown target_session_attrs value: " + tsa);
  s.targetSessionAttrs = tsa;

  auto attempts = buildAttempts(merged, opts);
  if (!attempts) return attempts.error();
  s.attempts = std::move(attempts.value());

  for (auto& [k, v] : merged) {
    if (connectionKeys().count(k) || poolAndStatementKeys().count(k)) continue;
    s.runtimeParams[k] = v;
  }

  if (s.password.empty()) {
    auto pf = get("passfile");
    if (!pf.empty()) {
      if (auto text = readFile(pf)) {
        const Attempt& primary = s.attempts.front();
        std::string host = primary.isSocketDir() ? "localhost" : primary.host;
        if (auto pw = lookupPassFile(*text, host, std::to_string(primary.port), s.database, s.user)) {
          s.password = *pw;
        }
      }
    }
  }
  return s;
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
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    env.osUser = res->pw_name;
    if (res->pw_dir && *res->pw_dir) env.homeDir = res->pw_dir;
  }
  if (const char* h = std::getenv("HOME"); h && *h) env.homeDir = h;
  return env;
}

Result<ConnSettings> resolveConnString(std::string_view dsn, const ResolveEnvironment& env,
                                       const ResolveOptions& opts) {
  auto s = resolveKeys(dsn, env, opts);
  std::string masked = maskPassword(dsn);
  if (!s) return Error("cannot parse `" + masked + "`: " + s.error().message);
  s->maskedDsn = masked;
  return s;
}

const std::vector<std::string>& clientLibraryVariables() {
  static const std::vector<std::string> vars = [] {
    // Read by the client library besides its keywords' variables: the
    // service files' locations, the old TLS switch, its message catalogue,
    // and the session settings it sends at start-up on its own.
    std::vector<std::string> v{"PGSERVICEFILE", "PGSYSCONFDIR", "PGREQUIRESSL", "PGLOCALEDIR",
                               "PGDATESTYLE",   "PGTZ",         "PGGEQO"};
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (o->envvar && std::find(v.begin(), v.end(), o->envvar) == v.end()) v.emplace_back(o->envvar);
      }
      PQconninfoFree(opts);
    }
    return v;
  }();
  return vars;
}

Status sealClientEnvironment() {
  // unsetenv races with getenv on any other thread; the environment may only
  // change while the process has one thread.
  std::error_code ec;
  auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                               std::filesystem::directory_iterator());
  if (ec) return Error("cannot count the threads of the process: " + ec.message());
  if (threads != 1) {
    return Error("the client environment can only be sealed while the process has one thread, not " +
                 std::to_string(threads));
  }
  for (const auto& name : clientLibraryVariables()) ::unsetenv(name.c_str());
  return Status::ok();
}

std::optional<Clock::duration> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Clock::duration::zero();
  if (s.empty()) return std::nullopt;
  long double total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    total += (whole + frac / scale) * mult;
    s.remove_prefix(u);
  }
  if (total > 9.2e18L) return std::nullopt;
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return std::chrono::duration_cast<Clock::duration>(ns);
}

std::optional<std::string> lookupPassFile(std::string_view fileText, std::string_view host, std::string_view port,
                                          std::string_view database, std::string_view user) {
  size_t pos = 0;
  while (pos <= fileText.size()) {
    size_t nl = fileText.find('\n', pos);
    std::string_view line = fileText.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? fileText.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
        fields.back() += line[++i];
      } else if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    if (fields.size() != 5) continue;
    auto match = [](const std::string& f, std::string_view want) { return f == "*" || f == want; };
    if (match(fields[0], host) && match(fields[1], port) && match(fields[2], database) && match(fields[3], user)) {
      return fields[4];
    }
  }
  return std::nullopt;
}

}  // namespace lpa::lumrin
