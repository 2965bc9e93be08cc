/*
 * Tests the three functions that handle the connection string: toDsn writes it from the endpoint's
 * settings, parseConnString reads it into a map, and maskPassword hides the password for display.
 * Writer and reader are checked against each other, so a change to the quoting of one has to be
 * matched in the other. The reader's tables also fix its less obvious rules for blanks,
 * backslashes and repeated keys.
 */
#include "lumrin/dsn.h"

#include <gtest/gtest.h>

#include "support/endpoint_settings.h"

namespace lpa::lumrin {
namespace {

// The endpoint of the built-in configuration.
EndpointSettings builtin() { return testing::endpointSettings("localhost", 5432, "lumrin", "", ""); }

TEST(ToDsn, WritesGivenFieldsInOrder) {
  EXPECT_EQ(toDsn(builtin()), "host=localhost port=5432 user=lumrin connect_timeout=10");

  auto full = builtin();
  full.password = "pw";
  // The schema is written under the key "database"; there is no key for the schema itself.
  full.schema = "prod";
  full.maxConnections = 20;
  full.readPoolSize = 3;  // never part of the string
  EXPECT_EQ(toDsn(full),
            "host=localhost port=5432 user=lumrin password=pw database=prod connect_timeout=10 "
            "pool_max_conns=20");

  EndpointSettings empty;
  EXPECT_EQ(toDsn(empty), "");
  auto neg = builtin();
  // A negative limit does not count as unset and is written as it stands.
  neg.maxConnections = -3;
  EXPECT_EQ(toDsn(neg), "host=localhost port=5432 user=lumrin connect_timeout=10 pool_max_conns=-3");
}

// Values that the reader would split or unescape are quoted so that they
// read back exactly as configured.
TEST(ToDsn, QuotesValuesThatWouldReadBackDifferently) {
  struct Case {
    std::string password;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "password=plain"},
      {"two words", "password='two words'"},
      {"tab\there", "password='tab\there'"},
      {"it's", "password='it\\'s'"},
      {"'leading", "password='\\'leading'"},
      {"back\\slash", "password='back\\\\slash'"},
      {"trailing\\", "password='trailing\\\\'"},
      {"a=b", "password=a=b"},
  };
  for (const auto& c : cases) {
    auto s = builtin();
    s.password = c.password;
    std::string dsn = toDsn(s);
    EXPECT_NE(dsn.find(c.written), std::string::npos) << dsn;
    auto back = parseConnString(dsn);
    ASSERT_TRUE(back.isOk()) << dsn << ": " << back.error().message;
    EXPECT_EQ(back.value().at("password"), c.password) << dsn;
    // connect_timeout follows the password in the string, so reading it back correctly shows that
    // the quoted value ended where it should. An unquoted trailing backslash, for example, would
    // escape the blank and draw the next pair into the password.
    EXPECT_EQ(back.value().at("connect_timeout"), "10") << dsn;
  }
}

TEST(ParseConnString, ReadsPairs) {
  struct Case {
    std::string dsn;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  host=a   port=1 ", {{"host", "a"}, {"port", "1"}}},
      {"host = a\tport=\n 2", {{"host", "a"}, {"port", "2"}}},
      {"dbname=x", {{"database", "x"}}},
      {"database=x dbname=y", {{"database", "y"}}},
      {"host=a host=b", {{"host", "b"}}},
      {"password='a b' user=u", {{"password", "a b"}, {"user", "u"}}},
      {"password='it\\'s'", {{"password", "it's"}}},
      {"password=a\\ b", {{"password", "a\\ b"}}},
      {"password=x\\\\y", {{"password", "x\\y"}}},
      {"password='a\\nb'", {{"password", "a\\nb"}}},
      {"password=''", {{"password", ""}}},
      {"password=", {{"password", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) {
    auto got = parseConnString(c.dsn);
    ASSERT_TRUE(got.isOk()) << c.dsn << ": " << got.error().message;
    EXPECT_EQ(got.value(), c.want) << c.dsn;
  }
}

TEST(ParseConnString, RejectsMalformedStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"host", "invalid dsn"},
      {"host=a port", "invalid dsn"},
      {"=a", "invalid dsn"},
      {"password='open", "unterminated quoted string in connection info string"},
      {"password='open\\'", "unterminated quoted string in connection info string"},
      {"password=abc\\", "invalid backslash"},
      {"password='abc\\", "invalid backslash"},
  };
  // In 'open\' the last quote is escaped and closes nothing, hence "unterminated". A backslash as
  // the very last character has nothing to escape and gets an error of its own.
  for (const auto& [dsn, want] : cases) {
    auto got = parseConnString(dsn);
    ASSERT_FALSE(got.isOk()) << dsn;
    EXPECT_EQ(got.error().message, want) << dsn;
  }
}

TEST(MaskPassword, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"host=h password=secret user=u", "host=h password=xxxxx user=u"},
      {"password='a b c' port=1", "password=xxxxx port=1"},
      {"host=h", "host=h"},
      {"host=h password=", "host=h password=xxxxx"},
      {"host=h password=sec ret bad", "host=h password=xxxxx ret bad"},
      {"user=u password='unterminated", "user=u password=xxxxx"},
      {"bad password=s", "bad password=xxxxx"},
  };
  // Masking also has to work on strings that parseConnString rejects, since a malformed one may
  // still be shown: an unterminated quote is masked to the end. An empty password is masked as
  // well, so the output does not reveal that it was empty.
  for (const auto& [in, want] : cases) EXPECT_EQ(maskPassword(in), want) << in;
}

}  // namespace
}  // namespace lpa::lumrin
