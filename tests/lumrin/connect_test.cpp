/*
 * Checks how connection settings lead to a connect, without needing a database server. Attempts
 * are rewritten for TLS, each attempt becomes keywords for the client library, host names go
 * through the lookup service, and a failure must come back in a fixed wording that names the step
 * it happened in. The keyword test asks the linked client library which keywords it knows, so its
 * result depends on that library, while the variable test compares against names written out here.
 */
#include "lumrin/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "lumrin/client_env.h"
#include "lumrin/host_lookup.h"
#include "lumrin/resolve.h"
#include "lumrin/tls.h"

namespace lpa::lumrin {
namespace {

TEST(ParseServerError, ReadsSeverityCodeAndMessage) {
  struct Case {
    std::string libpq;
    // No value means that the text holds no error from the server, as when the connection was
    // refused before a server could answer.
    std::optional<std::string> text;
    std::string code;
  };
  // In the first case the text before FATAL and the LOCATION line are dropped, and 28P01 moves
  // from before the message to the SQLSTATE at its end. A message without a code keeps its text
  // and gets an empty code.
  const Case cases[] = {
      {"connection to server at \"127.0.0.1\", port 5433 failed: FATAL:  28P01: password authentication failed "
       "for user \"x\"\nLOCATION:  auth_failed, auth.c:326\n",
       "FATAL: password authentication failed for user \"x\" (SQLSTATE 28P01)", "28P01"},
      {"FATAL:  3D000: database \"nope\" does not exist\n", "FATAL: database \"nope\" does not exist (SQLSTATE 3D000)",
       "3D000"},
      {"FATAL:  the database system is starting up\n", "FATAL: the database system is starting up", ""},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running?\n",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parseServerError(c.libpq);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.libpq;
    // The assertion above has shown that both sides are empty here, so the expected text must not
    // be dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->text, *c.text);
    EXPECT_EQ(got->sqlstate, c.code);
  }
}

TEST(Connect, FailureNamesPrimaryHostUserDatabaseAndStep) {
  ConnSettings s;
  s.user = "u";
  s.database = "d";
  s.connectTimeoutSeconds = 5;
  // Port 1 on loopback: nothing listens there.
  s.attempts = {Attempt{"127.0.0.1", 1, std::nullopt}};
  auto c = connect(s, Context::background());
  ASSERT_FALSE(c.isOk());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "starts with".
  EXPECT_EQ(c.error().message.rfind("failed to connect to `host=127.0.0.1 user=u database=d`: dial error (", 0), 0u)
      << c.error().message;
  EXPECT_NE(c.error().message.find("Connection refused"), std::string::npos) << c.error().message;

  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  // The context is cancelled before the call, so the message holds the context's text where the
  // system's refusal stood above, and it can be compared whole.
  auto c2 = connect(s, cancelled);
  ASSERT_FALSE(c2.isOk());
  EXPECT_EQ(c2.error().message,
            "failed to connect to `host=127.0.0.1 user=u database=d`: dial error (context canceled)");
}

TEST(LookupHost, AddressesNamesAndFailures) {
  auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
  const Services services = makeServices();
  // The call inside must be qualified: the lambda has the same name, and an unqualified use would
  // refer to the variable still being declared.
  auto lookupHost = [&](const std::string& host, const Context& c) {
    return lumrin::lookupHost(services.lookups, host, c);
  };
  auto literal = lookupHost("127.0.0.1", ctx);
  ASSERT_TRUE(literal.isOk()) << literal.error().message;
  EXPECT_EQ(literal.value(), std::vector<std::string>{"127.0.0.1"});
  auto six = lookupHost("::1", ctx);
  ASSERT_TRUE(six.isOk());
  EXPECT_EQ(six.value(), std::vector<std::string>{"::1"});

  auto local = lookupHost("localhost", ctx);
  ASSERT_TRUE(local.isOk()) << local.error().message;
  // Whether localhost gives an IPv4 address, an IPv6 address or both depends on the machine, so
  // only the presence of an address is checked.
  EXPECT_FALSE(local->empty());

  // The top-level domain "invalid" is reserved and has no hosts. The end of the message is the
  // resolver's own text, so only the beginning is compared.
  auto missing = lookupHost("no-such-host.invalid", ctx);
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.error().message.rfind("could not translate host name \"no-such-host.invalid\" to address: ", 0), 0u)
      << missing.error().message;

  // A cancelled caller does not wait for the resolver.
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto gaveUp = lookupHost("localhost", cancelled);
  ASSERT_FALSE(gaveUp.isOk());
  EXPECT_EQ(gaveUp.error().message, kContextCanceled);

  // A name without addresses is the connect's resolving step.
  ConnSettings s;
  s.services = services;
  s.user = "u";
  s.connectTimeoutSeconds = 5;
  s.attempts = {Attempt{"no-such-host.invalid", 5432, std::nullopt}};
  auto c = connect(s, Context::background());
  ASSERT_FALSE(c.isOk());
  EXPECT_EQ(c.error().message.rfind("failed to connect to `host=no-such-host.invalid user=u database=`: "
                                    "hostname resolving error (could not translate host name",
                                    0),
            0u)
      << c.error().message;
}

TEST(EndpointTls, ReplacesEveryNetworkAttemptWithOneTlsAttempt) {
  ConnSettings s;
  s.attempts = {Attempt{"db1", 5432, TlsSettings{}}, Attempt{"db1", 5432, std::nullopt},
                Attempt{"/run/sock", 5432, std::nullopt}, Attempt{"db2", 6000, std::nullopt}};
  // Each call changes the attempts in place, so both work on a copy of the same four. They become
  // three: the TLS and plain attempts for db1 merge, the socket directory stays, and db2 gains
  // TLS.
  auto verified = s;
  applyEndpointTls(verified, false);
  ASSERT_EQ(verified.attempts.size(), 3u);
  EXPECT_EQ(verified.attempts[0].host, "db1");
  // The client library only encrypts; the connect verifies against the
  // system's store.
  EXPECT_EQ(verified.attempts[0].tls->mode, "require");
  EXPECT_TRUE(verified.attempts[0].tls->trust);
  EXPECT_FALSE(verified.attempts[1].tls) << "socket directories stay plain";
  EXPECT_EQ(verified.attempts[2].host, "db2");
  EXPECT_TRUE(verified.attempts[2].tls->trust);

  auto insecure = s;
  applyEndpointTls(insecure, true);
  EXPECT_EQ(insecure.attempts[0].tls->mode, "require");
  EXPECT_FALSE(insecure.attempts[0].tls->trust);
}

// Every keyword of the client library, for every kind of attempt, is either
// set or one of the few without a neutral value, which the sealed
// environment covers. A keyword added by a newer library fails here.
TEST(AttemptKeywords, CoverTheClientLibrary) {
  const std::set<std::string> unsettable{"service",     "requirepeer",      "fallback_application_name",
                                         "replication", "keepalives_count", "application_name",
                                         "password",    "hostaddr",         "sslpassword"};
  std::set<std::string> all;
  // The library allocates this array, ends it with a null keyword and returns null when memory
  // runs out. The names are copied into the set before the array is freed.
  PQconninfoOption* opts = PQconndefaults();
  ASSERT_NE(opts, nullptr);
  for (PQconninfoOption* o = opts; o->keyword; ++o) all.insert(o->keyword);
  PQconninfoFree(opts);

  ConnSettings s;
  s.user = "u";
  s.connectTimeoutSeconds = 7;
  // The blank in "8 MB" has to be escaped because the server splits the options at blanks. The
  // LATIN1 encoding must give way to UTF8 and must not show up among the options either.
  s.runtimeParams = {{"options", "-c statement_timeout=1000"}, {"work_mem", "8 MB"}, {"client_encoding", "LATIN1"}};
  const std::pair<Attempt, std::string> attempts[] = {
      {Attempt{"db.example", 5432, TlsSettings{}}, "10.0.0.1"},
      {Attempt{"db.example", 5432, std::nullopt}, "10.0.0.1"},
      {Attempt{"/run/postgresql", 5432, std::nullopt}, ""},
  };
  for (const auto& [a, addr] : attempts) {
    SCOPED_TRACE(a.host + " " + (a.tls ? "tls" : "plain"));
    std::map<std::string, std::string> kw;
    for (auto& [k, v] : attemptKeywords(s, a, addr)) {
      // An empty value counts as not given for the library, which would then look at its
      // environment variable or default.
      EXPECT_FALSE(v.empty()) << k;
      EXPECT_TRUE(kw.emplace(k, v).second) << "twice: " << k;
    }
    for (const auto& k : all) {
      if (!unsettable.count(k)) {
        EXPECT_TRUE(kw.count(k)) << "not set: " << k;
      }
    }
    // The reverse check matters as well, since the library refuses a connect that carries a
    // keyword it does not know. Both loops come before the lookups with brackets below, which
    // would add a missing key to the map.
    for (const auto& [k, v] : kw) EXPECT_TRUE(all.count(k)) << "unknown to the library: " << k;
    EXPECT_EQ(kw["client_encoding"], "UTF8");
    EXPECT_EQ(kw["dbname"], "u") << "without a database the server takes the user's name";
    // The "options" value goes first, as it stands; the other parameters
    // follow as -c switches.
    EXPECT_EQ(kw["options"], "-c statement_timeout=1000 -c work_mem=8\\ MB");
    // A socket directory has no address, so the keyword must be absent rather than empty.
    EXPECT_EQ(kw.count("hostaddr"), addr.empty() ? 0u : 1u);
    if (!addr.empty()) {
      EXPECT_EQ(kw["hostaddr"], addr);
    }
    EXPECT_EQ(kw["host"], a.host);
  }
  // Even without parameters the keyword has to be there, or the library would fall back to
  // PGOPTIONS.
  s.runtimeParams.clear();
  auto none = attemptKeywords(s, attempts[0].first, attempts[0].second);
  auto it = std::find_if(none.begin(), none.end(), [](auto& kv) { return kv.first == "options"; });
  ASSERT_NE(it, none.end());
  EXPECT_EQ(it->second, " ") << "a blank: the library reads no options of its own";
}

TEST(ClientLibraryVariables, NameEveryVariableTheLibraryReads) {
  const auto& vars = clientLibraryVariables();
  // The check runs one way: each name here must be in the list, while further names in the list do
  // not fail the test.
  for (const char* v : {"PGCLIENTENCODING", "PGOPTIONS", "PGHOSTADDR", "PGTZ", "PGDATESTYLE", "PGGEQO", "PGSSLCRL",
                        "PGSSLCRLDIR", "PGREQUIREPEER", "PGKRBSRVNAME", "PGGSSLIB", "PGSERVICE", "PGSERVICEFILE",
                        "PGSYSCONFDIR", "PGREQUIRESSL", "PGPASSWORD", "PGAPPNAME", "PGSSLROOTCERT"}) {
    EXPECT_NE(std::find(vars.begin(), vars.end(), v), vars.end()) << v;
  }
}

}  // namespace
}  // namespace lpa::lumrin
