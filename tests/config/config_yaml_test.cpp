// Rendering the configuration: the blueprint, texts that need quoting, and
// the endpoint summary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml_encode.h"
#include "support/blueprint.h"
#include "support/temp_dir.h"

namespace lpa {
namespace {

using lpa::testing::kBlueprint;

// Compares the complete text, so a change to a default, the order of keys or the layout must be
// made in the blueprint too.
TEST(ConfigYaml, BlueprintIsTheBuiltinConfiguration) { EXPECT_EQ(toYaml(builtinConfig()), kBlueprint); }

// The key is still written when there is nothing to list. Loading this text gives the error for
// missing endpoints, so it does not read back as an empty configuration.
TEST(ConfigYaml, EmptyEndpointListIsAFlowSequence) { EXPECT_EQ(toYaml(Config{}), "lumrin_endpoints: []\n"); }

TEST(ConfigYaml, TextsAreQuotedOnlyWhenPlainWouldChangeThem) {
  struct ScalarCase {
    std::string text;
    std::string written;
  };
  // Quotes appear where plain text would be read as another type or broken up: yes and 123 are
  // quoted, and so is "a: b", but p@ss:word is not, since no space follows its colon. A quote mark
  // matters only at the start. Characters that cannot be shown are escaped, with the short form
  // where YAML has one: \0 for NUL, \L for U+2028, but \x7F for DEL.
  const std::vector<ScalarCase> cases = {
      {"localhost", "localhost"},
      {"db1,db2", "db1,db2"},
      {"/var/run/postgresql", "/var/run/postgresql"},
      {"127.0.0.1", "127.0.0.1"},
      {"p@ss:word", "p@ss:word"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"123", "\"123\""},
      {"0123", "\"0123\""},
      {"0x1F", "\"0x1F\""},
      {"1.5", "\"1.5\""},
      {".inf", "\".inf\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"-x", "\"-x\""},
      {"*x", "\"*x\""},
      {"say \"hi\"", "say \"hi\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"back\\slash", "back\\slash"},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0byte", 8), "\"nul\\0byte\""},
      {"\x7f", "\"\\x7F\""},
      {"\xe2\x80\xa8", "\"\\L\""},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = yamlTextScalar(c.text);
    ASSERT_TRUE(got.isOk()) << got.error().message;
    EXPECT_EQ(got.value(), c.written);
  }
}

class ConfigRoundTrip : public ::testing::Test {
 protected:
  // Goes through a file because loadConfig takes a path.
  Result<Config> readBack(const std::string& yaml) { return loadConfig(tmp_.write("c.yml", yaml)); }

  testing::TempDir tmp_{"lpa-yaml"};
};

TEST_F(ConfigRoundTrip, TrickyTextsReadBackUnchanged) {
  // The empty text is left out: the loader takes it as "not given" and would fill in the default
  // host and user.
  const std::vector<std::string> texts = {
      "yes",
      "123",
      "a: b",
      " lead",
      "trail ",
      "~",
      "null",
      "0x10",
      "1e3",
      "a #b",
      "#x",
      "-",
      "- x",
      "@x",
      "%x",
      "'q'",
      "\"dq\"",
      "tab\there",
      "nl\nnl",
      "cr\rcr",
      "\\",
      "[x]",
      "{x}",
      "&x",
      "!x",
      "|",
      ">",
      "x:",
      "...",
      "---",
      "?",
      "? x",
      "<<",
      "=",
      "1:20",
      ".5",
      "+1",
      "\x01\x1b",
      "caf\xc3\xa9",
      "\xc2\x85",
      "\xe2\x80\xa8",
      "\xef\xbb\xbf"
      "bom",
      "db1,db2",
      "a'b",
      "a\"b",
      "ünï",
      "%",
      "`x",
  };
  Config cfg;
  for (const std::string& t : texts) {
    // One endpoint per text, with the text in all four text fields, so a failure can be traced to
    // its text by index.
    EndpointConfig endpoint;
    endpoint.host = t;
    endpoint.user = t;
    endpoint.password = t;
    endpoint.schema = t;
    // Must not be 0, which the loader would replace with 5432; the same goes for the timeouts
    // below.
    endpoint.port = 1;
    endpoint.maxConnections = -1;
    endpoint.connectTimeout = INT64_MIN;
    endpoint.readTimeout = INT64_MAX;
    endpoint.writeTimeout = 1;
    endpoint.enableTls = true;
    cfg.endpoints.push_back(endpoint);
  }
  const std::string yaml = toYaml(cfg);
  // toYaml returns an empty text when it cannot write, so this separates a failure in writing from
  // one in reading.
  ASSERT_FALSE(yaml.empty());
  Result<Config> back = readBack(yaml);
  ASSERT_TRUE(back.isOk()) << back.error().message << "\n" << yaml;
  // Guards the index below against a list that came back shorter.
  ASSERT_EQ(back->endpoints.size(), cfg.endpoints.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(back->endpoints[i], cfg.endpoints[i]);
  }
}

TEST_F(ConfigRoundTrip, BlueprintReadsBackAsTheBuiltinConfiguration) {
  // The reverse of the blueprint test above: together they show that writing and reading agree on
  // the defaults.
  Result<Config> back = readBack(kBlueprint);
  ASSERT_TRUE(back.isOk()) << back.error().message;
  EXPECT_EQ(back.value(), builtinConfig());
}

TEST(ConfigYaml, TextThatIsNotUtf8CannotBeWritten) {
  Config cfg = builtinConfig();
  // One bad field is enough for toYaml to give up the whole configuration, and no partial text is
  // returned.
  cfg.endpoints[0].schema = "bad\xff";
  EXPECT_EQ(toYaml(cfg), "");
  // A lead byte without its continuation is not UTF-8 either; here the failure comes as an error
  // result.
  EXPECT_FALSE(yamlTextScalar("\xc3").isOk());
}

TEST(ConfigSummary, JoinsEndpointsWithoutPasswords) {
  Config cfg;
  cfg.endpoints.push_back({"db1", 5432, "lumrin", "topsecret", "", 0, 0, 0, 10, 5, 5, false, false});
  cfg.endpoints.push_back({"10.0.0.2", 6000, "u2", "topsecret", "s2", 0, 0, 0, 10, 5, 5, true, false});
  const std::string s = toString(cfg);
  EXPECT_EQ(s, "lumrin@db1:5432/,u2@10.0.0.2:6000/s2");
  // Follows from the exact comparison above, but keeps the rule in place if the expected summary
  // is ever changed.
  EXPECT_EQ(s.find("topsecret"), std::string::npos);
  EXPECT_EQ(toString(Config{}), "");
}

}  // namespace
}  // namespace lpa
