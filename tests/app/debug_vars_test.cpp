/*
 * Checks the debug variables document in two ways: the text built directly from a command line,
 * then the text served over HTTP. The direct test compares exact bytes before it parses, because a
 * JSON parser would accept other spacing. The server test then needs just the status, the type and
 * the opening of the body.
 */
#include "app/debug_vars.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa {
namespace {

TEST(DebugVars, LayoutAndMembers) {
  std::vector<std::string> cmdline = {"/bin/adapter", "-config.file", "a \"b\".yml"};
  std::string body = debugVarsBody(cmdline);
  const std::string head = "{\n\"cmdline\": [\"/bin/adapter\",\"-config.file\",\"a \\\"b\\\".yml\"],\n\"memstats\": {";
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_TRUE(body.ends_with("}\n}\n"));
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4);  // after "{", ",", the members and "}"

  rapidjson::Document doc;
  doc.Parse(body.c_str());
  ASSERT_FALSE(doc.HasParseError()) << body;
  ASSERT_TRUE(doc.IsObject());
  ASSERT_EQ(doc.MemberCount(), 2u);
  EXPECT_STREQ(doc.MemberBegin()->name.GetString(), "cmdline");
  ASSERT_TRUE(doc["cmdline"].IsArray());
  ASSERT_EQ(doc["cmdline"].Size(), 3u);
  EXPECT_STREQ(doc["cmdline"][2].GetString(), "a \"b\".yml");
  const auto& mem = doc["memstats"];
  ASSERT_TRUE(mem.IsObject());
  for (const char* key : {"arena", "uordblks", "fordblks", "resident_bytes", "virtual_bytes", "threads"}) {
    ASSERT_TRUE(mem.HasMember(key)) << key;
    // IsUint64 rejects negative and fractional numbers, so the GetUint64 calls below meet the type
    // they require.
    EXPECT_TRUE(mem[key].IsUint64()) << key;
  }
  EXPECT_GT(mem["resident_bytes"].GetUint64(), 0u);
  EXPECT_GE(mem["threads"].GetUint64(), 1u);
}

TEST(DebugVars, ServedAsJsonForAnyMethod) {
  test::TestServer server(makeDebugVarsHandler({"prog"}));
  for (std::string method : {"GET", "POST"}) {
    auto r = test::exchange(server.port(), test::simpleRequest(method, "/debug/vars"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    // rfind from position 0 can match only at the start, so this is a prefix test; the memstats
    // figures vary between runs and stay out of it.
    EXPECT_EQ(r->body.rfind("{\n\"cmdline\": [\"prog\"],\n\"memstats\": {", 0), 0u) << r->body;
  }
}

}  // namespace
}  // namespace lpa
