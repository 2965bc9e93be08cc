/*
 * Feeds raw strings to jsonString and compares the quoted output byte for byte: control
 * characters, HTML-sensitive characters and invalid UTF-8 are escaped, valid UTF-8 passes through.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lpa {
namespace {

TEST(Json, StringEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\0", 2), "\"\\u0001\\u0000\""},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"line\xe2\x80\xa8sep", "\"line\\u2028sep\""},
      {"over\xc0\xafsurr\xed\xa0\x80", "\"over\\ufffd\\ufffdsurr\\ufffd\\ufffd\\ufffd\""},
      {"a long plain text beyond sixteen bytes, then \x7f", "\"a long plain text beyond sixteen bytes, then \x7f\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(jsonString(in), out);
}

}  // namespace
}  // namespace lpa
