// Loading the configuration file: defaults, YAML 1.1 typing of values,
// strict decoding with gathered problems, and the file and syntax errors.
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lpa {
namespace {

// Gives each test its own temporary directory. Texts go through a real file and loadConfig, so
// reading, parsing and decoding are tested together.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Loops over cases reuse the default name, so each case counts on the write replacing the text
  // before it.
  std::string writeFile(const std::string& text, const std::string& name = "config.yml") {
    return tmp_.write(name, text);
  }
  Result<Config> loadText(const std::string& text) { return loadConfig(writeFile(text)); }

  testing::TempDir tmp_{"lpa-config"};
  // Must be declared after tmp_, because members are initialised in order of declaration and this
  // one reads the other's path.
  const std::string dir_ = tmp_.path();
};

// The expected defaults are written out here instead of taken from builtinConfig(), so that a
// changed default in the program makes tests fail. Fields not set here keep the initial values of
// EndpointConfig.
EndpointConfig defaults() {
  EndpointConfig endpoint;
  endpoint.host = "localhost";
  endpoint.port = 5432;
  endpoint.user = "lumrin";
  endpoint.connectTimeout = 10;
  endpoint.readTimeout = 5;
  endpoint.writeTimeout = 5;
  return endpoint;
}

TEST_F(ConfigFileTest, OnlyHostGivenFillsEveryDefault) {
  Result<Config> cfg = loadText("lumrin_endpoints:\n- host: db1\n");
  ASSERT_TRUE(cfg.isOk()) << cfg.error().message;
  EndpointConfig want = defaults();
  want.host = "db1";
  ASSERT_EQ(cfg->endpoints.size(), 1u);
  EXPECT_EQ(cfg->endpoints[0], want);
}

TEST_F(ConfigFileTest, EveryFieldIsReadIntoItsPlace) {
  // The numbers differ from one another, so two fields read into each other's place would show.
  // Both flags are true here; the typed-value test below sets them one at a time.
  Result<Config> cfg = loadText(
      "lumrin_endpoints:\n"
      "  - host: db.example\n"
      "    port: 6543\n"
      "    user: writer\n"
      "    password: s3cret\n"
      "    schema: metrics_db\n"
      "    max_connections: 7\n"
      "    read_pool_size_max: 3\n"
      "    write_pool_size_max: 4\n"
      "    connect_timeout: 11\n"
      "    read_timeout: 12\n"
      "    write_timeout: 13\n"
      "    enable_tls: true\n"
      "    allow_insecure_tls: true\n");
  ASSERT_TRUE(cfg.isOk()) << cfg.error().message;
  // Positional initialisation follows the member order of EndpointConfig, so a member added in the
  // middle or moved there must be moved here too.
  const EndpointConfig want{"db.example", 6543, "writer", "s3cret", "metrics_db", 7, 3, 4, 11, 12, 13, true, true};
  ASSERT_EQ(cfg->endpoints.size(), 1u);
  EXPECT_EQ(cfg->endpoints[0], want);
}

// The single line of one endpoint and the endpoint it must give.
struct ValueCase {
  // A bare "key: value" pair; the loop puts it behind the dash of the only list item.
  const char* line;
  // The whole endpoint is compared, so a line that also disturbs another field fails its case.
  EndpointConfig want;
};

// Takes a plain function pointer, so just lambdas without captures can be passed. The change is
// applied on top of defaults(), which keeps each case down to the one field it touches.
EndpointConfig with(void (*change)(EndpointConfig&)) {
  EndpointConfig endpoint = defaults();
  change(endpoint);
  return endpoint;
}

TEST_F(ConfigFileTest, ValuesAreTypedAsYamlOneOne) {
  // The field decides the type, not the look of the value: yes is a boolean for enable_tls but
  // text for schema. The notations for 8080 agree, for example 017620 is octal 4096 + 3584 + 384 +
  // 16. A float is taken for an integer field if it has no fraction, so 30.0 passes while 1.5 is
  // refused in the error cases below.
  const std::vector<ValueCase> cases = {
      // zero and empty mean "not given"
      {"port: 0", defaults()},
      {"connect_timeout: 0", defaults()},
      {"user: \"\"", defaults()},
      {"host: ''", defaults()},
      // null forms leave the default in place
      {"port: ~", defaults()},
      {"host: null", defaults()},
      {"user: NULL", defaults()},
      {"password:", defaults()},
      // boolean words
      {"enable_tls: yes", with([](EndpointConfig& e) { e.enableTls = true; })},
      {"enable_tls: on", with([](EndpointConfig& e) { e.enableTls = true; })},
      {"enable_tls: Y", with([](EndpointConfig& e) { e.enableTls = true; })},
      {"enable_tls: TRUE", with([](EndpointConfig& e) { e.enableTls = true; })},
      {"allow_insecure_tls: On", with([](EndpointConfig& e) { e.allowInsecureTls = true; })},
      {"enable_tls: off", defaults()},
      {"enable_tls: n", defaults()},
      {"enable_tls: NO", defaults()},
      // integer notations
      {"port: 0x1538", with([](EndpointConfig& e) { e.port = 5432; })},
      {"port: 0x1F90", with([](EndpointConfig& e) { e.port = 8080; })},
      {"port: 017620", with([](EndpointConfig& e) { e.port = 8080; })},
      {"port: 0o17620", with([](EndpointConfig& e) { e.port = 8080; })},
      {"port: 0b1111110010000", with([](EndpointConfig& e) { e.port = 8080; })},
      {"port: 8_080", with([](EndpointConfig& e) { e.port = 8080; })},
      {"port: 65535", with([](EndpointConfig& e) { e.port = 65535; })},
      {"port: +6000", with([](EndpointConfig& e) { e.port = 6000; })},
      {"max_connections: -0x10", with([](EndpointConfig& e) { e.maxConnections = -16; })},
      {"read_pool_size_max: 1_000_000", with([](EndpointConfig& e) { e.readPoolSize = 1000000; })},
      {"write_pool_size_max: -3", with([](EndpointConfig& e) { e.writePoolSize = -3; })},
      {"read_timeout: 9223372036854775807", with([](EndpointConfig& e) { e.readTimeout = INT64_MAX; })},
      {"read_timeout: -9223372036854775808", with([](EndpointConfig& e) { e.readTimeout = INT64_MIN; })},
      {"connect_timeout: 30.0", with([](EndpointConfig& e) { e.connectTimeout = 30; })},
      // text fields take any scalar as written
      {"password: 0123", with([](EndpointConfig& e) { e.password = "0123"; })},
      {"password: 1e3", with([](EndpointConfig& e) { e.password = "1e3"; })},
      {"schema: yes", with([](EndpointConfig& e) { e.schema = "yes"; })},
      {"user: 0x1F", with([](EndpointConfig& e) { e.user = "0x1F"; })},
      {"host: \"db1\"", with([](EndpointConfig& e) { e.host = "db1"; })},
      {"password: 'it''s'", with([](EndpointConfig& e) { e.password = "it's"; })},
      {"password: \"a\\tb\"", with([](EndpointConfig& e) { e.password = "a\tb"; })},
      {"schema: !!str 12", with([](EndpointConfig& e) { e.schema = "12"; })},
      {"host: db1,db2:5433", with([](EndpointConfig& e) { e.host = "db1,db2:5433"; })},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.line);
    Result<Config> cfg = loadText(std::string("lumrin_endpoints:\n- ") + c.line + "\n");
    // Has to be fatal, since the endpoints can be looked at only when loading succeeded. A failure
    // therefore also skips the cases after it.
    ASSERT_TRUE(cfg.isOk()) << cfg.error().message;
    ASSERT_EQ(cfg->endpoints.size(), 1u);
    EXPECT_EQ(cfg->endpoints[0], c.want);
  }
}

TEST_F(ConfigFileTest, EndpointsKeepFileOrderAndFormTheSummary) {
  // Block and flow style are mixed on purpose in one list; both must give the same kind of
  // endpoint.
  Result<Config> cfg = loadText(
      "# two database nodes\n"
      "lumrin_endpoints:\n"
      "- host: db1\n"
      "  password: hidden-one\n"
      "- {host: db2, port: 6000, user: u2, schema: s2, password: hidden-two}\n");
  ASSERT_TRUE(cfg.isOk()) << cfg.error().message;
  ASSERT_EQ(cfg->endpoints.size(), 2u);
  EXPECT_EQ(cfg->endpoints[0].host, "db1");
  EXPECT_EQ(cfg->endpoints[1].host, "db2");
  // The form is user@host:port/schema, joined by commas. The first endpoint shows the filled-in
  // user and port and keeps its slash although the schema is empty. Neither password appears.
  EXPECT_EQ(toString(cfg.value()), "lumrin@db1:5432/,u2@db2:6000/s2");
}

TEST_F(ConfigFileTest, EmptyItemsAndAliasesYieldEndpoints) {
  // An alias yields a full endpoint equal to its anchor's. A null or empty item still counts as
  // one endpoint made of defaults, unlike an empty list, which is an error.
  Result<Config> cfg = loadText(
      "lumrin_endpoints:\n"
      "- &base {host: shared, port: 7000}\n"
      "- *base\n"
      "- ~\n"
      "- {}\n");
  ASSERT_TRUE(cfg.isOk()) << cfg.error().message;
  ASSERT_EQ(cfg->endpoints.size(), 4u);
  EXPECT_EQ(cfg->endpoints[1], cfg->endpoints[0]);
  EXPECT_EQ(cfg->endpoints[1].port, 7000);
  EXPECT_EQ(cfg->endpoints[2], defaults());
  EXPECT_EQ(cfg->endpoints[3], defaults());
}

TEST_F(ConfigFileTest, OnlyTheFirstDocumentCounts) {
  // If the second document were read as well, the result would be another host or a complaint
  // about a key already set; neither may happen.
  Result<Config> cfg = loadText("lumrin_endpoints:\n- host: first\n---\nlumrin_endpoints: [{host: second}]\n");
  ASSERT_TRUE(cfg.isOk()) << cfg.error().message;
  ASSERT_EQ(cfg->endpoints.size(), 1u);
  EXPECT_EQ(cfg->endpoints[0].host, "first");
}

struct ErrorCase {
  const char* yaml;
  // The type names in these texts, such as uint16 or config.endpointConfig, are fixed wording and
  // do not follow the names of the C++ types.
  const char* error;  // the whole text after "error unmarshaling YAML: "
};

TEST_F(ConfigFileTest, DecodingProblemsNameTheirLine) {
  // The line is that of the offending node: a repeated key is reported where it comes the second
  // time, and a map given for host at the line where the map starts, not at the key. Blank lines
  // count. Quoted digits are text and do not fit a number. 08 is text too, because 8 is no octal
  // digit. 9223372036854775808 is one more than int64 holds, and its 19 digits are cut to seven in
  // the message.
  const std::vector<ErrorCase> cases = {
      {"lumrin_endpoints:\n- host: db1\n  port: 65536\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!int `65536` into uint16"},
      {"lumrin_endpoints:\n- host: db1\n\n  port: -1\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!int `-1` into uint16"},
      {"lumrin_endpoints:\n- port: \"5432\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `5432` into uint16"},
      {"lumrin_endpoints:\n- host: db1\n  max_conections: 5\n",
       "yaml: unmarshal errors:\n  line 3: field max_conections not found in type config.endpointConfig"},
      {"lumrin_endpoints:\n- Host: db1\n",
       "yaml: unmarshal errors:\n  line 2: field Host not found in type config.endpointConfig"},
      {"lumrin_endpoints:\n- host: db1\n  user: a\n  host: db2\n",
       "yaml: unmarshal errors:\n  line 4: field host already set in type config.endpointConfig"},
      {"lumrin_endpoints: []\nlumrin_endpoints: []\n",
       "yaml: unmarshal errors:\n  line 2: field lumrin_endpoints already set in type config.config"},
      {"endpoints:\n- host: db1\n",
       "yaml: unmarshal errors:\n  line 1: field endpoints not found in type config.config"},
      {"lumrin_endpoints:\n- enable_tls: \"true\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"lumrin_endpoints:\n- enable_tls: 1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool"},
      {"lumrin_endpoints:\n- connect_timeout: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"lumrin_endpoints:\n- connect_timeout: 1.5\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int64"},
      {"lumrin_endpoints:\n- read_timeout: 9223372036854775808\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9223372...` into int64"},
      {"lumrin_endpoints:\n- port: 08\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `08` into uint16"},
      // values longer than ten characters are cut to seven
      {"lumrin_endpoints:\n- port: abcdefghij\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abcdefghij` into uint16"},
      {"lumrin_endpoints:\n- port: abcdefghijk\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abcdefg...` into uint16"},
      // collections where something else is expected
      {"lumrin_endpoints:\n- host: [a, b]\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"lumrin_endpoints:\n- host:\n    name: a\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string"},
      {"lumrin_endpoints:\n  host: db1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into []config.endpointConfig"},
      {"lumrin_endpoints: db1\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `db1` into []config.endpointConfig"},
      {"lumrin_endpoints:\n- db1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `db1` into config.endpointConfig"},
      {"- host: db1\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.config"},
      {"just text\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config.config"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> cfg = loadText(c.yaml);
    ASSERT_FALSE(cfg.isOk());
    // Compares the full message, so a second, unexpected problem in a case fails it as well.
    EXPECT_EQ(cfg.error().message, std::string("error unmarshaling YAML: ") + c.error);
  }
}

TEST_F(ConfigFileTest, AllProblemsOfAFileAreGatheredInOrder) {
  Result<Config> cfg = loadText(
      "lumrin_endpoints:\n"
      "- host: db1\n"
      "  port: 70000\n"
      "  max_conections: 5\n"
      "- host: db2\n"
      "  enable_tls: maybe\n"
      "  host: db3\n"
      "extra: 1\n");
  ASSERT_FALSE(cfg.isOk());
  // The heading comes once, followed by one indented line per problem in file order.
  EXPECT_EQ(cfg.error().message,
            "error unmarshaling YAML: yaml: unmarshal errors:\n"
            "  line 3: cannot unmarshal !!int `70000` into uint16\n"
            "  line 4: field max_conections not found in type config.endpointConfig\n"
            "  line 6: cannot unmarshal !!str `maybe` into bool\n"
            "  line 7: field host already set in type config.endpointConfig\n"
            "  line 8: field extra not found in type config.config");
}

TEST_F(ConfigFileTest, InvalidYamlNamesTheLine) {
  const std::vector<ErrorCase> cases = {
      {"lumrin_endpoints:\n- host: a: b\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"lumrin_endpoints:\n- host: \"open\n", "yaml: line 3: found unexpected end of stream"},
      {"lumrin_endpoints:\n\t- host: db1\n", "yaml: line 2: found character that cannot start any token"},
      {"lumrin_endpoints:\n- *nowhere\n", "yaml: line 2: unknown anchor 'nowhere' referenced"},
      {"lumrin_endpoints: &loop [*loop]\n", "yaml: line 1: anchor 'loop' value contains itself"},
      {"lumrin_endpoints:\n- host: db1\n  \xff: x\n", "yaml: line 3: invalid leading UTF-8 octet"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> cfg = loadText(c.yaml);
    ASSERT_FALSE(cfg.isOk());
    EXPECT_EQ(cfg.error().message, std::string("error unmarshaling YAML: ") + c.error);
  }
}

TEST_F(ConfigFileTest, NestingBeyondAnyConfigurationIsRefused) {
  // The scanner's cost per token grows with the depth; a deep file must fail
  // fast instead of keeping start-up busy for minutes.
  const std::size_t depth = 200000;
  Result<Config> cfg =
      loadText("lumrin_endpoints:\n- host: " + std::string(depth, '[') + std::string(depth, ']') + "\n");
  ASSERT_FALSE(cfg.isOk());
  EXPECT_EQ(cfg.error().message, "error unmarshaling YAML: yaml: line 2: exceeded max depth of 1000");
}

TEST_F(ConfigFileTest, NoEndpointsIsAnError) {
  // These texts are valid YAML and decode without a problem, they just give no endpoint. That is
  // why the error below has no "error unmarshaling YAML" prefix.
  for (const char* text : {"", "# nothing here\n", "lumrin_endpoints: []\n", "lumrin_endpoints:\n", "~\n", "{}\n"}) {
    SCOPED_TRACE(text);
    Result<Config> cfg = loadText(text);
    ASSERT_FALSE(cfg.isOk());
    EXPECT_EQ(cfg.error().message, "no Lumrin endpoints provided in configuration file");
  }
}

TEST_F(ConfigFileTest, UnreadableFilesReportTheSystemError) {
  // The parent directory is missing as well, which gives the same system error as a missing file.
  const std::string missing = dir_ + "/no/such.yml";
  Result<Config> cfg = loadConfig(missing);
  ASSERT_FALSE(cfg.isOk());
  EXPECT_EQ(cfg.error().message,
            "reading configuration file \"" + missing + "\" failed: open " + missing + ": no such file or directory");

  // A directory can be opened for reading and fails only at the read, so the message says "read"
  // where the other two say "open".
  cfg = loadConfig(dir_);
  ASSERT_FALSE(cfg.isOk());
  EXPECT_EQ(cfg.error().message,
            "reading configuration file \"" + dir_ + "\" failed: read " + dir_ + ": is a directory");

  if (geteuid() != 0) {  // root reads files whatever their mode
    // The content is a valid configuration, so only the file mode can make the load fail.
    const std::string locked = writeFile("lumrin_endpoints: [{}]\n", "locked.yml");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    cfg = loadConfig(locked);
    ASSERT_FALSE(cfg.isOk());
    EXPECT_EQ(cfg.error().message,
              "reading configuration file \"" + locked + "\" failed: open " + locked + ": permission denied");
  }
}

TEST_F(ConfigFileTest, FileNameIsQuotedWithEscapes) {
  // No such file exists; the name is there to appear in the error. It holds a quote, a backslash,
  // a tab, a control byte, a byte that is not UTF-8, and one valid two-byte character.
  const std::string name = dir_ + "/a\"b\\c\td\x01\xff\xc3\xa9.yml";
  Result<Config> cfg = loadConfig(name);
  ASSERT_FALSE(cfg.isOk());
  // The name appears twice: first quoted, with everything escaped but the valid UTF-8 character,
  // then after "open" byte for byte as it was passed.
  EXPECT_EQ(cfg.error().message, "reading configuration file \"" + dir_ +
                                     "/a\\\"b\\\\c\\td\\x01\\xff\xc3\xa9.yml\" failed: open " + name +
                                     ": no such file or directory");
}

TEST(BuiltinConfig, IsOneEndpointWithDefaults) {
  const Config cfg = builtinConfig();
  ASSERT_EQ(cfg.endpoints.size(), 1u);
  EXPECT_EQ(cfg.endpoints[0], defaults());
  // An empty path is not a file error; it selects the built-in configuration.
  Result<Config> loaded = loadConfig("");
  ASSERT_TRUE(loaded.isOk());
  EXPECT_EQ(loaded.value(), cfg);
  // With no schema the summary still ends in the slash.
  EXPECT_EQ(toString(cfg), "lumrin@localhost:5432/");
}

}  // namespace
}  // namespace lpa
