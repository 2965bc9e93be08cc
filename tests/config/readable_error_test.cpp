/*
 * Feeds faulty configurations to loadConfig() and checks the wording readableConfigError() makes
 * of the resulting messages. Each YAML text goes through a temporary file, and the error's message
 * is passed on together with the same path. The result is compared whole: a heading that names the
 * file, then one indented line per problem. The second test covers a file that cannot be opened, a
 * message of unknown form and an empty path.
 */
#include "config/readable_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace lpa {
namespace {

struct Case {
  const char* name;
  std::string yaml;
  std::string readable;  // after the heading line
};

// The errors loadConfig() really gives, so that a change of the decoder's
// wording shows here as a Go-style type name left in the copy.
TEST(ReadableConfigError, DecoderErrorsInWordsOneProblemPerLine) {
  const std::vector<Case> cases = {
      {"port not a number", "lumrin_endpoints:\n  - host: x\n    port: abc\n",
       "  line 3: the text `abc` where a port number (a whole number from 0 to 65535) is expected\n"},
      {"two problems", "lumrin_endpoints:\n  - host: x\n    bogus: 1\n    port: -1\n",
       "  line 3: bogus is not a setting of an endpoint entry\n"
       "  line 4: the number `-1` where a port number (a whole number from 0 to 65535) is expected\n"},
      {"unknown top-level key", "endpoints: []\n",
       "  line 1: endpoints is not a setting of the top level of the file\n"},
      {"key twice", "lumrin_endpoints:\n  - host: x\n    host: y\n",
       "  line 3: host is set twice in an endpoint entry\n"},
      {"list where a text is wanted", "lumrin_endpoints:\n  - host: [a]\n",
       "  line 2: a list where a text is expected\n"},
      {"endpoints not a list", "lumrin_endpoints: 5\n",
       "  line 1: the number `5` where a list of endpoint entries is expected\n"},
      {"entry not a mapping", "lumrin_endpoints:\n  - x\n",
       "  line 2: the text `x` where an endpoint entry (a mapping of host:, port:, ...) is expected\n"},
      {"syntax", "lumrin_endpoints: [\n", "  line 2: did not find expected node content\n"},
  };
  const std::string path = ::testing::TempDir() + "readable_error_test.yml";
  for (const auto& c : cases) {
    {
      // The inner scope closes the stream, so the text is on disk before loadConfig() reads it.
      // Opening also truncates, which lets the cases share one path.
      std::ofstream f(path);
      f << c.yaml;
    }
    auto loaded = loadConfig(path);
    ASSERT_FALSE(loaded.isOk()) << c.name;
    const std::string text = readableConfigError(path, loaded.error().message);
    EXPECT_EQ(text, "Error in the configuration file " + path + ":\n" + c.readable)
        << c.name << "\nfrom: " << loaded.error().message;
    // "\\n" is a backslash followed by n, an escaped line break left in the text. The heading
    // contains the path too, so the file name above must avoid these fragments.
    for (const char* goStyle : {"unmarshal", "!!", "config.", "uint16", "int64", "\\n"}) {
      EXPECT_EQ(text.find(goStyle), std::string::npos) << c.name << ": " << goStyle << " in\n" << text;
    }
  }
  ::unlink(path.c_str());
}

TEST(ReadableConfigError, MissingFileAndUnknownTexts) {
  auto loaded = loadConfig("/nonexistent/dir/adapter.yml");
  ASSERT_FALSE(loaded.isOk());
  EXPECT_EQ(readableConfigError("/nonexistent/dir/adapter.yml", loaded.error().message),
            "Error in the configuration file /nonexistent/dir/adapter.yml:\n"
            "  the file cannot be read: no such file or directory\n");
  // A text it does not know stays as it is, its line breaks indented.
  EXPECT_EQ(readableConfigError("", "something else\nfailed"),
            "Error in the built-in configuration:\n  something else\n  failed\n");
}

}  // namespace
}  // namespace lpa
