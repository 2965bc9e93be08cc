/*
 * Checks how a connection string is combined with its surroundings: a value in the string beats
 * one from the chosen service entry, which beats the environment, and defaults fill what is left.
 * The fixture replaces the process environment with a map and the user's home with a temporary
 * directory, so a developer's own PostgreSQL settings do not reach the results. Tests change the
 * map or write files first and resolve afterwards, because each call captures the map anew. The
 * outcome is read as settings plus an ordered list of attempts, where the presence of TLS settings
 * tells an encrypted attempt from a plain one. A separate table covers the duration parser.
 */
#include "lumrin/resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lumrin/duration.h"
#include "support/temp_dir.h"

namespace lpa::lumrin {
namespace {

namespace fs = std::filesystem;

// A home directory of its own and a controlled environment.
class ResolveTest : public ::testing::Test {
 protected:
  // The lambda holds its own copy of the variables, so a later change to vars_ does not reach a
  // ResolveEnvironment already made. A test that changes vars_ has to call env() or resolve()
  // again.
  ResolveEnvironment env() const {
    ResolveEnvironment e;
    auto vars = vars_;
    e.getenv = [vars](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.homeDir = home_;
    e.osUser = "osuser";
    e.socketDirs = {};  // default host: localhost
    return e;
  }

  // The name may contain directories, which are created first. The temporary stream is closed at
  // the end of its statement, so the text is on disk before the mode is set and the path returned.
  // The default mode is the one libpq asks of a password file.
  std::string writeFile(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::string p = home_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

  Result<ConnSettings> resolve(const std::string& dsn) const { return resolveConnString(dsn, env()); }

  // Must stay declared before home_, which is initialised from its path; members are initialised
  // in order of declaration.
  testing::TempDir tmp_{"lpa-resolve"};
  const std::string home_ = tmp_.path();
  // Starts empty in each test, since GoogleTest builds a new fixture object for every TEST_F.
  std::map<std::string, std::string> vars_;
};

// Sets neither password, database nor sslmode, so those stay open for the environment, the service
// file and the password file, while host, port, user and timeout are fixed by the string.
const char* kBuiltin = "host=localhost port=5432 user=lumrin connect_timeout=10";

TEST_F(ResolveTest, BuiltInStringGivesDefaults) {
  auto s = resolve(kBuiltin);
  ASSERT_TRUE(s.isOk()) << s.error().message;
  EXPECT_EQ(s->user, "lumrin");
  EXPECT_EQ(s->database, "");
  EXPECT_EQ(s->password, "");
  EXPECT_EQ(s->connectTimeoutSeconds, 10);
  EXPECT_EQ(s->targetSessionAttrs, "any");
  EXPECT_TRUE(s->runtimeParams.empty());
  // hardware_concurrency() may return 0 when the count is unknown; the lower bound of 4 covers
  // that as well as small machines.
  EXPECT_EQ(s->pool.maxConns, std::max<int32_t>(4, std::thread::hardware_concurrency()));
  EXPECT_EQ(s->pool.minConns, 0);
  EXPECT_EQ(s->pool.maxLifetime, std::chrono::hours(1));
  EXPECT_EQ(s->pool.maxIdleTime, std::chrono::minutes(30));
  EXPECT_EQ(s->pool.healthCheckPeriod, std::chrono::minutes(1));
  // Default TLS mode: a TLS attempt, then a plain one.
  ASSERT_EQ(s->attempts.size(), 2u);
  EXPECT_EQ(s->attempts[0].host, "localhost");
  EXPECT_EQ(s->attempts[0].port, 5432);
  EXPECT_TRUE(s->attempts[0].tls.has_value());
  EXPECT_FALSE(s->attempts[1].tls.has_value());
}

TEST_F(ResolveTest, EmptyStringUsesDefaultLayer) {
  // Only the port comes from the environment here. The user comes from env()'s osUser, as neither
  // the string nor the map names one.
  vars_["PGPORT"] = "6543";
  auto s = resolve("");
  ASSERT_TRUE(s.isOk()) << s.error().message;
  EXPECT_EQ(s->user, "osuser");
  EXPECT_EQ(s->attempts[0].port, 6543);

  // An existing socket directory is the default host: one plain attempt,
  // and the password file knows it as localhost.
  writeFile(".pgpass", "localhost:6543:*:osuser:sockpw\n");
  auto e = env();
  // The first directory does not exist, so the search has to go on to the second. home_ merely
  // serves as a directory that is sure to exist.
  e.socketDirs = {"/nonexistent/run", home_};
  auto sock = resolveConnString("", e);
  ASSERT_TRUE(sock.isOk()) << sock.error().message;
  ASSERT_EQ(sock->attempts.size(), 1u);
  EXPECT_EQ(sock->attempts[0].host, home_);
  EXPECT_FALSE(sock->attempts[0].tls);
  EXPECT_EQ(sock->password, "sockpw");

  // Without a known user or home, their rows are left out.
  e.osUser.reset();
  e.homeDir.reset();
  // The host is now given, so no default host is needed, and a missing user resolves to an empty
  // name instead of an error.
  auto bare = resolveConnString("host=h", e);
  ASSERT_TRUE(bare.isOk()) << bare.error().message;
  EXPECT_EQ(bare->user, "");
}

TEST_F(ResolveTest, EnvironmentFillsOnlyWhatTheStringLeavesOut) {
  // PGUSER, PGHOST and PGCONNECT_TIMEOUT compete with keys of kBuiltin and must lose; the other
  // five name settings the string leaves out and must take effect.
  vars_ = {{"PGPASSWORD", "envpw"},  {"PGDATABASE", "envdb"},
           {"PGUSER", "envuser"},    {"PGAPPNAME", "myapp"},
           {"PGHOST", "envhost"},    {"PGCONNECT_TIMEOUT", "99"},
           {"PGSSLMODE", "disable"}, {"PGTARGETSESSIONATTRS", "read-write"}};
  auto s = resolve(kBuiltin);
  ASSERT_TRUE(s.isOk()) << s.error().message;
  EXPECT_EQ(s->password, "envpw");
  EXPECT_EQ(s->database, "envdb");
  EXPECT_EQ(s->user, "lumrin");
  EXPECT_EQ(s->attempts.at(0).host, "localhost");
  EXPECT_EQ(s->connectTimeoutSeconds, 10);
  EXPECT_EQ(s->targetSessionAttrs, "read-write");
  ASSERT_EQ(s->attempts.size(), 1u);
  EXPECT_FALSE(s->attempts[0].tls.has_value());
  // Comparing the whole map also shows that none of the other variables slips through as a
  // run-time parameter; PGAPPNAME arrives under its key name, application_name.
  EXPECT_EQ(s->runtimeParams, (std::map<std::string, std::string>{{"application_name", "myapp"}}));

  auto own = resolve(std::string(kBuiltin) + " password=mine database=mydb");
  ASSERT_TRUE(own.isOk());
  EXPECT_EQ(own->password, "mine");
  EXPECT_EQ(own->database, "mydb");
}

TEST_F(ResolveTest, ServiceFileSitsBetweenEnvironmentAndString) {
  // The entry for another service comes first, so a reader that ignored section headers would pick
  // up its user. The file lies at the default place in the home directory, as PGSERVICEFILE is not
  // set yet.
  writeFile(".pg_service.conf",
            "# comment\n[other]\nuser=nobody\n\n[svc]\ndbname=svcdb\nuser=svcuser\napplication_name=svcapp\n"
            "sslmode=disable\n");
  vars_["PGSERVICE"] = "svc";
  vars_["PGAPPNAME"] = "envapp";
  vars_["PGSSLMODE"] = "require";
  auto s = resolve(kBuiltin);
  ASSERT_TRUE(s.isOk()) << s.error().message;
  EXPECT_EQ(s->database, "svcdb");
  EXPECT_EQ(s->user, "lumrin");  // the string wins
  EXPECT_EQ(s->runtimeParams.at("application_name"), "svcapp");
  // The count alone would not tell the layers apart, since PGSSLMODE=require also gives a single
  // attempt. That the attempt is plain shows the service entry's sslmode=disable won.
  ASSERT_EQ(s->attempts.size(), 1u);
  EXPECT_FALSE(s->attempts[0].tls);

  auto own = resolve(std::string(kBuiltin) + " sslmode=verify-ca database=mine");
  ASSERT_TRUE(own.isOk());
  EXPECT_EQ(own->database, "mine");
  EXPECT_EQ(own->attempts.at(0).tls->mode, "verify-ca");

  // Pool keys, "options" and other run-time parameters are ordinary keys
  // of an entry.
  writeFile("pool.conf", "[svc]\npool_max_conns=7\noptions=-c statement_timeout=1000\nwork_mem=8MB\n");
  vars_["PGSERVICEFILE"] = home_ + "/pool.conf";
  auto pool = resolve(kBuiltin);
  ASSERT_TRUE(pool.isOk()) << pool.error().message;
  EXPECT_EQ(pool->pool.maxConns, 7);
  EXPECT_EQ(pool->runtimeParams.at("options"), "-c statement_timeout=1000");
  EXPECT_EQ(pool->runtimeParams.at("work_mem"), "8MB");

  // PGSERVICEFILE points somewhere else.
  std::string other = writeFile("elsewhere.conf", "[svc]\ndbname=fromother\n");
  vars_["PGSERVICEFILE"] = other;
  auto moved = resolve(kBuiltin);
  ASSERT_TRUE(moved.isOk()) << moved.error().message;
  EXPECT_EQ(moved->database, "fromother");
}

TEST_F(ResolveTest, PasswordFileGivesMissingPassword) {
  // Lines are tried from the top and the first match wins: the comment, the other host and the
  // line with too few fields are passed over, and the fourth line matches before the wildcard line
  // can. In the file its password reads pa\:ss\\word; a backslash makes the next character
  // literal, which gives pa:ss\word.
  writeFile(".pgpass",
            "# comment\n"
            "otherhost:5432:*:lumrin:wrong\n"
            "short:line\n"
            "localhost:5432:*:lumrin:pa\\:ss\\\\word\n"
            "*:*:*:*:fallback\n");
  auto s = resolve(kBuiltin);
  ASSERT_TRUE(s.isOk()) << s.error().message;
  EXPECT_EQ(s->password, "pa:ss\\word");

  auto other = resolve("host=db9 port=5432 user=lumrin");
  ASSERT_TRUE(other.isOk());
  EXPECT_EQ(other->password, "fallback");

  auto configured = resolve(std::string(kBuiltin) + " password=given");
  ASSERT_TRUE(configured.isOk());
  EXPECT_EQ(configured->password, "given");

  // The default file in the home directory still has a matching line, so the empty password shows
  // that PGPASSFILE replaces that file and there is no falling back to it.
  vars_["PGPASSFILE"] = home_ + "/missing";
  auto missing = resolve(kBuiltin);
  ASSERT_TRUE(missing.isOk()) << "an unreadable password file is ignored";
  EXPECT_EQ(missing->password, "");
}

TEST_F(ResolveTest, AttemptListFollowsHostsPortsAndTlsMode) {
  // Hosts a and b each give a TLS attempt followed by a plain one, and the socket directory gives
  // a plain one only: 2 + 2 + 1 = 5. Ports pair with hosts by position.
  auto multi = resolve("host=a,b,/sock port=1,2 sslmode=prefer user=u");
  ASSERT_TRUE(multi.isOk()) << multi.error().message;
  const auto& at = multi->attempts;
  ASSERT_EQ(at.size(), 5u);
  EXPECT_EQ(at[0].host, "a");
  EXPECT_EQ(at[0].port, 1);
  EXPECT_TRUE(at[0].tls);
  EXPECT_FALSE(at[1].tls);
  EXPECT_EQ(at[2].host, "b");
  EXPECT_EQ(at[2].port, 2);
  EXPECT_EQ(at[4].host, "/sock");
  EXPECT_EQ(at[4].port, 1) << "fewer ports than hosts: the first port";
  EXPECT_FALSE(at[4].tls);

  struct Case {
    const char* mode;
    std::vector<std::optional<std::string>> tlsModes;  // per attempt; nullopt: plain
  };
  // "allow" and "prefer" make the same two attempts in opposite order. Their TLS attempt carries
  // the mode "require", not the name of the mode that was asked for.
  const Case cases[] = {
      {"disable", {std::nullopt}}, {"allow", {std::nullopt, "require"}}, {"prefer", {"require", std::nullopt}},
      {"require", {"require"}},    {"verify-ca", {"verify-ca"}},         {"verify-full", {"verify-full"}},
  };
  for (const auto& c : cases) {
    auto s = resolve(std::string("host=h port=5 sslmode=") + c.mode);
    ASSERT_TRUE(s.isOk()) << c.mode << ": " << s.error().message;
    // Has to be fatal, because the loop below indexes attempts by the expected length.
    ASSERT_EQ(s->attempts.size(), c.tlsModes.size()) << c.mode;
    for (size_t i = 0; i < c.tlsModes.size(); ++i) {
      auto& a = s->attempts[i];
      EXPECT_EQ(a.tls ? std::optional<std::string>(a.tls->mode) : std::nullopt, c.tlsModes[i]) << c.mode << i;
    }
  }
}

TEST_F(ResolveTest, TlsFilesFromHomeAndEnvironment) {
  // The contents are not real certificates, yet resolving succeeds: the results checked below are
  // paths, and these texts do not make it fail.
  writeFile(".postgresql/root.crt", "roots");
  writeFile(".postgresql/postgresql.crt", "cert");
  auto onlyCert = resolve("host=h sslmode=require");
  ASSERT_TRUE(onlyCert.isOk()) << onlyCert.error().message;
  EXPECT_EQ(onlyCert->attempts[0].tls->rootCert, home_ + "/.postgresql/root.crt");
  EXPECT_EQ(onlyCert->attempts[0].tls->cert, "") << "a certificate without its key is not taken";

  writeFile(".postgresql/postgresql.key", "key");
  auto both = resolve("host=h sslmode=require");
  ASSERT_TRUE(both.isOk()) << both.error().message;
  EXPECT_EQ(both->attempts[0].tls->cert, home_ + "/.postgresql/postgresql.crt");
  EXPECT_EQ(both->attempts[0].tls->key, home_ + "/.postgresql/postgresql.key");

  // The root.crt in the home directory still exists, so this also shows that the variable takes
  // precedence over the default file.
  vars_["PGSSLROOTCERT"] = writeFile("ca.pem", "ca");
  // This local hides the fixture's env() for the rest of the test, which is why the call further
  // down is written this->env().
  auto env = resolve("host=h sslmode=verify-ca");
  ASSERT_TRUE(env.isOk());
  EXPECT_EQ(env->attempts[0].tls->rootCert, home_ + "/ca.pem");

  // The TLS attempt of the default mode verifies nothing.
  auto prefer = resolve("host=h");
  ASSERT_TRUE(prefer.isOk());
  ASSERT_TRUE(prefer->attempts[0].tls);
  EXPECT_EQ(prefer->attempts[0].tls->rootCert, "");

  // An endpoint with TLS of its own neither reads nor checks the TLS keys:
  // a root certificate file that does not exist is no failure.
  vars_["PGSSLROOTCERT"] = home_ + "/missing.pem";
  vars_["PGSSLMODE"] = "disable";
  // The counterpart to the next call: without endpointTls the string's verify-ca overrides
  // PGSSLMODE=disable, and the missing root file is an error.
  ASSERT_FALSE(resolve("host=h sslmode=verify-ca").isOk());
  // PGSSLMODE=disable is still set, but host h gets TLS all the same and no plain attempt after
  // it, so the two attempts are one for each host.
  auto own = resolveConnString("host=h,/run/db", this->env(), ResolveOptions{.endpointTls = true});
  ASSERT_TRUE(own.isOk()) << own.error().message;
  ASSERT_EQ(own->attempts.size(), 2u);
  EXPECT_TRUE(own->attempts[0].tls);
  EXPECT_FALSE(own->attempts[1].tls) << "socket directories stay plain";
}

TEST_F(ResolveTest, FailuresNameTheMaskedString) {
  struct Case {
    std::string dsn;
    std::map<std::string, std::string> vars;
    // The text after the masked string in the message; empty means that the string must resolve.
    std::string reason;
  };
  const std::string base = "host=h port=5432 user=u password=topsecret";
  // Keys appended to base override its own, as port=0 does with port=5432. The pool sizes
  // 2147483648 and -2147483649 lie one step outside the int32_t range and fail as unparsable,
  // whereas -3 and 0 parse and then fail the minimum. A missing CA file is an error unless
  // sslmode=disable leaves no TLS attempt to use it.
  const Case cases[] = {
      {base + " connect_timeout=-1", {}, "negative timeout"},
      {base + " pool_max_conns=-3", {}, "pool_max_conns too small: -3"},
      {base + " pool_max_conns=0", {}, "pool_max_conns too small: 0"},
      {base + " pool_max_conns=2147483648", {}, "cannot parse pool_max_conns: 2147483648"},
      {base + " pool_max_conns=-2147483649", {}, "cannot parse pool_max_conns: -2147483649"},
      {base + " sslmode=sometimes", {}, "sslmode is invalid"},
      {base, {{"PGSSLMODE", "bogus"}}, "sslmode is invalid"},
      {base + " target_session_attrs=fastest", {}, "unknown target_session_attrs value: fastest"},
      {base,
       {{"PGSERVICE", "svc"}, {"PGSERVICEFILE", "/nonexistent/svc.conf"}},
       "failed to read service file: /nonexistent/svc.conf"},
      {base, {{"PGSERVICE", "nosuch"}}, "unable to find service: nosuch"},
      {base,
       {{"PGSSLROOTCERT", "/nonexistent/ca.pem"}},
       "unable to read CA file: open /nonexistent/ca.pem: no such file or directory"},
      {base + " sslmode=disable", {{"PGSSLROOTCERT", "/nonexistent/ca.pem"}}, ""},
      {base + " sslcert=/nonexistent/c.pem", {}, "both \"sslcert\" and \"sslkey\" are required"},
      {base + " port=0", {}, "invalid port: 0"},
      {base + " port=70000", {}, "invalid port: 70000"},
      {base + " pool_max_conn_lifetime=soon", {}, "invalid pool_max_conn_lifetime: soon"},
      {base + " default_query_exec_mode=fast", {}, "invalid default_query_exec_mode: fast"},
      {base + " broken", {}, "invalid dsn"},
      {base + " x='open", {}, "unterminated quoted string in connection info string"},
  };
  // With this file in place, the "nosuch" case fails for lack of the entry and not for lack of a
  // file.
  writeFile(".pg_service.conf", "[svc]\nuser=x\n");
  for (const auto& c : cases) {
    // Replaces the whole map, so no variable carries over from the case before.
    vars_ = c.vars;
    auto s = resolve(c.dsn);
    if (c.reason.empty()) {
      EXPECT_TRUE(s.isOk()) << c.dsn;
      continue;
    }
    ASSERT_FALSE(s.isOk()) << c.dsn;
    std::string masked = c.dsn;
    // The 9 is the length of "topsecret", while the mask has five characters whatever the length.
    // A failing case must contain that password, or find() returns npos and replace() throws.
    masked.replace(masked.find("topsecret"), 9, "xxxxx");
    EXPECT_EQ(s.error().message, "cannot parse `" + masked + "`: " + c.reason);
    EXPECT_EQ(s.error().message.find("topsecret"), std::string::npos);
  }
}

TEST_F(ResolveTest, RuntimeParametersAreTheUnknownKeys) {
  auto s = resolve(std::string(kBuiltin) +
                   " application_name=a search_path=x sslsni=0 krbsrvname=k statement_cache_capacity=9");
  ASSERT_TRUE(s.isOk()) << s.error().message;
  // The sslsni, krbsrvname and statement_cache_capacity keys are recognised as client settings and
  // so must be absent here.
  EXPECT_EQ(s->runtimeParams, (std::map<std::string, std::string>{{"application_name", "a"}, {"search_path", "x"}}));
  EXPECT_EQ(s->attempts[0].tls->sni, "0");
}

TEST(ParseDuration, GoStyleDurations) {
  using namespace std::chrono;
  // Units add up, so 2m3s is 2 * 60 + 3 = 123 seconds, and a fraction applies to its unit, so 1.5h
  // equals 1h30m. A bare number is accepted for zero alone; "5" has no unit and gives nullopt.
  const std::pair<const char*, std::optional<Clock::duration>> cases[] = {
      {"0", Clock::duration::zero()},
      {"1h30m", duration_cast<Clock::duration>(minutes(90))},
      {"1.5h", duration_cast<Clock::duration>(minutes(90))},
      {"250ms", duration_cast<Clock::duration>(milliseconds(250))},
      {"2m3s", duration_cast<Clock::duration>(seconds(123))},
      {"10us", duration_cast<Clock::duration>(microseconds(10))},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"h", std::nullopt},
      {"3 days", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDuration(text), want) << text;
}

}  // namespace
}  // namespace lpa::lumrin
