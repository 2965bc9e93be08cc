#include "lumrin/connect.h"

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "lumrin/host_lookup.h"
#include "lumrin/pg_io.h"
#include "lumrin/socket_wait.h"
#include "lumrin/tls.h"

namespace lpa::lumrin {

namespace {

constexpr const char* kNoFile = "/nonexistent/.lumrin-no-file";

struct AttemptError {
  std::string step;
  std::string cause;
  std::string sqlstate;
};

// Keyword/value arrays for one attempt, owning their strings.
struct Params {
  std::vector<std::string> keys, values;
  void add(const char* k, const std::string& v) {
    // The client library ignores an empty value and falls back to its
    // environment; an empty value is never handed over.
    if (v.empty()) return;
    keys.emplace_back(k);
    values.push_back(v);
  }
  std::vector<const char*> ptrs(const std::vector<std::string>& v) const {
    std::vector<const char*> p;
    for (const auto& s : v) p.push_back(s.c_str());
    p.push_back(nullptr);
    return p;
  }
};

// The server's "options" start-up parameter: the resolved "options" value
// as it stands, then every other run-time parameter as -c name=value with
// blanks and backslashes escaped. A blank when there is nothing to send, so
// that the client library has a value and reads none of its own.
std::string optionsFor(const std::map<std::string, std::string>& params) {
  std::string out;
  if (auto it = params.find("options"); it != params.end()) out = it->second;
  for (const auto& [k, v] : params) {
    // Sent as start-up parameters of their own (the encoding always UTF8).
    if (k == "application_name" || k == "client_encoding" || k == "options") continue;
    if (!out.empty()) out += ' ';
    out += "-c ";
    for (char c : k + "=" + v) {
      if (c == ' ' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out.empty() ? " " : out;
}

// Every keyword of the client library is set here, from the settings or to
// a fixed value, so that neither its environment variables nor its default
// files can add to a connection. The keywords without a neutral value
// (service, requirepeer, hostaddr of a socket directory, password and
// application_name when none was resolved) are covered by
// sealClientEnvironment() at start-up.
Params paramsFor(const ConnSettings& s, const Attempt& a, const std::string& address) {
  Params p;
  p.add("host", a.host);
  // The address looked up for this attempt; the host name stays for the
  // server name, certificate checks and messages.
  p.add("hostaddr", address);
  p.add("port", std::to_string(a.port));
  p.add("user", s.user);
  // Without a database the server takes the user's name; saying so keeps
  // the client library from looking for one.
  p.add("dbname", s.database.empty() ? s.user : s.database);
  p.add("password", s.password);
  // The password file was consulted when the settings were resolved.
  p.add("passfile", kNoFile);
  p.add("channel_binding", "prefer");
  // Informational: the connect enforces its time-outs itself.
  p.add("connect_timeout", std::to_string(s.connectTimeoutSeconds));
  p.add("client_encoding", "UTF8");
  p.add("options", optionsFor(s.runtimeParams));
  if (auto it = s.runtimeParams.find("application_name"); it != s.runtimeParams.end()) {
    p.add("application_name", it->second);
  }
  p.add("keepalives", "1");
  p.add("keepalives_idle", "300");
  p.add("keepalives_interval", "300");
  p.add("tcp_user_timeout", "0");
  p.add("gssencmode", "disable");
  p.add("krbsrvname", "postgres");
  p.add("gsslib", "gssapi");
  // The target session check runs after connecting, on this side.
  p.add("target_session_attrs", "any");
  p.add("sslcompression", "0");
  p.add("ssl_min_protocol_version", "TLSv1.2");
  p.add("ssl_max_protocol_version", "TLSv1.3");
  p.add("sslcrl", kNoFile);
  p.add("sslcrldir", kNoFile);
  if (a.tls && !a.isSocketDir()) {
    p.add("sslmode", a.tls->mode);
    p.add("sslrootcert", a.tls->rootCert.empty() ? std::string(kNoFile) : a.tls->rootCert);
    p.add("sslcert", a.tls->cert.empty() ? std::string(kNoFile) : a.tls->cert);
    p.add("sslkey", a.tls->key.empty() ? std::string(kNoFile) : a.tls->key);
    p.add("sslpassword", a.tls->keyPassword);
    p.add("sslsni", a.tls->sni);
  } else {
    p.add("sslmode", "disable");
    p.add("sslrootcert", kNoFile);
    p.add("sslcert", kNoFile);
    p.add("sslkey", kNoFile);
    p.add("sslsni", "1");
  }
  return p;
}

// The part of a libpq connection failure text after its last
// "connection to server ... failed: " prefix, first line only.
std::string libpqCause(std::string_view msg) {
  std::string_view m = msg;
  for (;;) {
    auto p = m.find("connection to server ");
    if (p == std::string_view::npos) break;
    auto f = m.find("failed: ", p);
    if (f == std::string_view::npos) break;
    m = m.substr(f + 8);
  }
  auto nl = m.find('\n');
  std::string out(m.substr(0, nl));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

AttemptError classify(PGconn* c, ConnStatusType lastStatus, bool tlsAttempt) {
  std::string raw = PQerrorMessage(c) ? PQerrorMessage(c) : "";
  if (auto se = parseServerError(raw)) return {"server error", se->text, se->sqlstate};
  std::string cause = libpqCause(raw);
  if (contains(raw, "could not translate host name")) return {"hostname resolving error", cause, {}};
  if (tlsAttempt && contains(raw, "server does not support SSL")) {
    return {"tls error", "server refused TLS connection", {}};
  }
  if (tlsAttempt && (contains(raw, "SSL") || contains(raw, "certificate") || lastStatus == CONNECTION_SSL_STARTUP)) {
    return {"tls error", cause, {}};
  }
  if (contains(raw, "SCRAM") || contains(raw, "SASL")) return {"failed SASL auth", cause, {}};
  if (contains(raw, "GSS")) return {"failed GSS auth", cause, {}};
  if (contains(raw, "no password supplied")) return {"failed to write password message", cause, {}};
  switch (lastStatus) {
    case CONNECTION_STARTED:
    case CONNECTION_NEEDED:
    case CONNECTION_CHECK_TARGET:
      return {"dial error", cause, {}};
    case CONNECTION_MADE:
      return {"failed to write startup message", cause, {}};
    case CONNECTION_AWAITING_RESPONSE:
    case CONNECTION_AUTH_OK:
    case CONNECTION_SETENV:
    case CONNECTION_CONSUME:
    case CONNECTION_CHECK_WRITABLE:
      return {"failed to receive message", cause, {}};
    default:
      return {"dial error", cause, {}};
  }
}

std::string stepAtTimeout(ConnStatusType st) {
  switch (st) {
    case CONNECTION_SSL_STARTUP:
      return "tls error";
    case CONNECTION_MADE:
      return "failed to write startup message";
    case CONNECTION_AWAITING_RESPONSE:
    case CONNECTION_AUTH_OK:
    case CONNECTION_SETENV:
    case CONNECTION_CONSUME:
    case CONNECTION_CHECK_WRITABLE:
      return "failed to receive message";
    default:
      return "dial error";
  }
}

// The check of a target session kind on an established connection.
std::optional<AttemptError> validateSession(PGconn* c, const std::string& kind, const Context& ctx) {
  if (kind == "any" || kind == "prefer-standby") return std::nullopt;
  bool askReadOnly = kind == "read-write" || kind == "read-only";
  auto res = simpleQuery(c, askReadOnly ? "show transaction_read_only" : "select pg_is_in_recovery()", ctx);
  if (!res) return AttemptError{"ValidateConnect failed", res.error().message, {}};
  if (auto st = firstError(res.value()); !st) return AttemptError{"ValidateConnect failed", st.error().message, {}};
  std::string v;
  for (auto& r : res.value())
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) v = PQgetvalue(r.get(), 0, 0);
  const char* reject = nullptr;
  if (kind == "read-write" && v == "on") reject = "read only connection";
  if (kind == "read-only" && v != "on") reject = "connection is not read only";
  if (kind == "primary" && v == "t") reject = "server is in standby mode";
  if (kind == "standby" && v != "t") reject = "server is not in hot standby mode";
  if (reject) return AttemptError{"ValidateConnect failed", reject, {}};
  return std::nullopt;
}

// One attempt: a connection, or the error that ended it.
struct AttemptResult {
  PGconnPtr conn;
  AttemptError err;
};

AttemptResult attemptOnce(const ConnSettings& s, const Attempt& a, const std::string& address,
                          const std::string& sessionKind, const Context& ctx) {
  auto failed = [](AttemptError e) { return AttemptResult{nullptr, std::move(e)}; };
  Params p = paramsFor(s, a, address);
  auto k = p.ptrs(p.keys);
  auto v = p.ptrs(p.values);
  PGconnPtr conn(PQconnectStartParams(k.data(), v.data(), 0), PGconnDeleter{s.services.cancels});
  if (!conn) {
    return failed({"dial error", "out of memory", {}});
  }
  // The verbose form carries the SQLSTATE of a refused login.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  // Server notices and errors that arrive while idle would otherwise be
  // printed on standard error, outside the structured log; the failures
  // they announce surface on the connection's next use.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  const bool tlsAttempt = a.tls.has_value() && !a.isSocketDir();
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    return failed(classify(conn.get(), CONNECTION_NEEDED, tlsAttempt));
  }
  TrustStore* trust = tlsAttempt ? a.tls->trust.get() : nullptr;
  bool verified = false;
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  ConnStatusType last = PQstatus(conn.get());
  for (;;) {
    if (poll == PGRES_POLLING_FAILED) {
      return failed(classify(conn.get(), last, tlsAttempt));
    }
    if (trust && !verified) {
      // The handshake ends in CONNECTION_MADE with TLS in use; the start-up
      // message (and later the password) only goes out on the next poll.
      ConnStatusType st = PQstatus(conn.get());
      if (st == CONNECTION_MADE && PQsslInUse(conn.get()) == 1) {
        if (auto checked = verifyServerCertificate(conn.get(), a.host, trust); !checked) {
          return failed({"tls error", checked.error().message, {}});
        }
        verified = true;
      } else if (poll == PGRES_POLLING_OK || (st != CONNECTION_STARTED && st != CONNECTION_MADE &&
                                              st != CONNECTION_SSL_STARTUP && st != CONNECTION_NEEDED)) {
        return failed({"tls error", "certificate verify failed: the server was not verified", {}});
      }
    }
    if (poll == PGRES_POLLING_OK) break;
    Want want = poll == PGRES_POLLING_READING ? Want::read : Want::write;
    auto w = waitSocket(PQsocket(conn.get()), want, ctx);
    if (!w) {
      bool timeout = w.error().message == kDeadlineExceeded;
      return failed(
          {stepAtTimeout(PQstatus(conn.get())), timeout ? "timeout: " + w.error().message : w.error().message, {}});
    }
    last = PQstatus(conn.get());
    poll = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    return failed({"dial error", libpqCause(PQerrorMessage(conn.get())), {}});
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  if (auto bad = validateSession(conn.get(), sessionKind, ctx)) return failed(*bad);
  return AttemptResult{std::move(conn), {}};
}

bool endsSearch(const AttemptError& e, bool tlsAttempt) {
  return e.sqlstate == "28P01" || e.sqlstate == "3D000" || e.sqlstate == "42501" ||
         (e.sqlstate == "28000" && tlsAttempt);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> attemptKeywords(const ConnSettings& s, const Attempt& a,
                                                                 const std::string& address) {
  Params p = paramsFor(s, a, address);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < p.keys.size(); ++i) out.emplace_back(p.keys[i], p.values[i]);
  return out;
}

std::optional<ServerErrorText> parseServerError(std::string_view msg) {
  static const char* severities[] = {"FATAL:  ", "ERROR:  ", "PANIC:  "};
  for (const char* sev : severities) {
    auto p = msg.find(sev);
    if (p == std::string_view::npos) continue;
    std::string_view rest = msg.substr(p + std::char_traits<char>::length(sev));
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string code;
    if (line.size() > 7 && line[5] == ':' && line[6] == ' ') {
      bool ok = true;
      for (int i = 0; i < 5; ++i)
        if (!std::isalnum(static_cast<unsigned char>(line[i]))) ok = false;
      if (ok) {
        code = std::string(line.substr(0, 5));
        line.remove_prefix(7);
      }
    }
    std::string severity(sev, std::char_traits<char>::length(sev) - 3);
    std::string text = severity + ": " + std::string(line);
    if (!code.empty()) text += " (SQLSTATE " + code + ")";
    return ServerErrorText{std::move(text), std::move(code)};
  }
  return std::nullopt;
}

Result<PGconnPtr> connect(const ConnSettings& s, const Context& ctx) {
  if (s.attempts.empty()) return Error("failed to connect: no host to connect to");
  const std::string header =
      "failed to connect to `host=" + s.attempts.front().host + " user=" + s.user + " database=" + s.database + "`: ";
  auto fail = [&](const AttemptError& e) {
    std::string m = header + e.step;
    if (!e.cause.empty()) m += " (" + e.cause + ")";
    return Error(std::move(m), e.sqlstate);
  };

  // prefer-standby first looks for a standby among all attempts, then takes
  // any server.
  std::vector<std::string> passes;
  if (s.targetSessionAttrs == "prefer-standby") {
    passes = {"standby", "any"};
  } else {
    passes = {s.targetSessionAttrs};
  }

  AttemptError last{"dial error", "", {}};
  auto newTimeout = [&] {
    return s.connectTimeoutSeconds > 0 ? ctx.withTimeout(std::chrono::seconds(s.connectTimeoutSeconds))
                                       : ctx.withCancel();
  };
  // Each host name is looked up once per connect, under a connect time-out
  // of its own, when its first entry is reached.
  std::map<std::string, Result<std::vector<std::string>>> addresses;
  for (const auto& kind : passes) {
    std::optional<Context> attemptCtx;
    std::string prevTarget;
    for (const auto& a : s.attempts) {
      auto ended = [&]() -> std::optional<Error> {
        auto e = ctx.err();
        if (!e) return std::nullopt;
        return fail({"dial error", e->message == kDeadlineExceeded ? "timeout: " + e->message : e->message, {}});
      };
      if (auto e = ended()) return *e;
      std::vector<std::string> addrs{""};  // a socket directory: no address
      if (!a.isSocketDir()) {
        auto it = addresses.find(a.host);
        if (it == addresses.end()) {
          it = addresses.emplace(a.host, lookupHost(s.services.lookups, a.host, newTimeout())).first;
        }
        if (!it->second) {
          const std::string& why = it->second.error().message;
          if (auto e = ended()) return *e;
          last = {"hostname resolving error", why == kDeadlineExceeded ? "timeout: " + why : why, {}};
          continue;
        }
        addrs = it->second.value();
      }
      for (const auto& addr : addrs) {
        if (auto e = ended()) return *e;
        // Consecutive attempts to one address (its TLS and its plain
        // attempt) share one connect time-out; every other address gets its
        // own, so that one that never answers cannot use up the others'.
        std::string target = (addr.empty() ? a.host : addr) + "\n" + std::to_string(a.port);
        if (!attemptCtx || target != prevTarget) attemptCtx = newTimeout();
        prevTarget = target;
        auto r = attemptOnce(s, a, addr, kind, *attemptCtx);
        if (r.conn) return std::move(r.conn);
        last = std::move(r.err);
        if (endsSearch(last, a.tls.has_value() && !a.isSocketDir())) return fail(last);
      }
    }
  }
  return fail(last);
}

}  // namespace lpa::lumrin
