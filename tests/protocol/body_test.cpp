/*
 * Checks how request bodies are packed and unpacked as snappy blocks. Both decompressors,
 * decompressBody and decompressWriteBody, get the same inputs and must agree: the same bytes for a
 * valid block, the same single error text for a corrupt one. One test also reads
 * gLargestAllocation, a shared counter that has to be reset just before the calls it measures. The
 * last test feeds compressBody output back through decompressBody.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "protocol/codec.h"
#include "support/counting_new.h"
#include "support/pb_builder.h"

using namespace std::string_literals;
using lpa::protocol::compressBody;
using lpa::protocol::decompressBody;
using lpa::protocol::decompressWriteBody;

using lpa::test::gLargestAllocation;

namespace {

TEST(DecompressBody, CorruptBlocksAllFailTheSameWay) {
  // A block is a varint length, then elements. Tag 0x08 is a literal of 3 bytes; 0x0e is a copy of
  // 4 bytes with a two-byte offset. The final case announces 1000 bytes (e8 07) but yields 1 + 4 =
  // 5. Literals are split after an escape because "\x08abc" would read the letters as hex digits.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"length varint cut short", "\x80"s},
      {"length varint of eleven bytes", std::string(10, '\x80') + "\x00"s},
      {"length varint with bits past 64", std::string(9, '\x80') + "\x02"s},
      {"length above 4294967295", "\x80\x80\x80\x80\x10"s},
      {"framing format",
       "\xff\x06\x00\x00sNaPpY\x01\x07\x00\x00\x00\x00\x00\x00"
       "abc"s},
      {"uncompressed message", "\x0a\x0c\x0a\x0a\x0a\x08__name__"s},
      {"fewer bytes than announced",
       "\x05\x08"
       "abc"s},
      {"more bytes than announced",
       "\x02\x08"
       "abc"s},
      {"trailing element",
       "\x03\x08"
       "abc\x00"s},
      {"literal past the end",
       "\x05\x10"
       "ab"s},
      {"copy before the start",
       "\x05\x00"
       "a\x0e\x05\x00"s},
      {"copy with offset zero",
       "\x05\x00"
       "a\x0e\x00\x00"s},
      {"more than the body can produce",
       "\xe8\x07\x00"
       "a\x0e\x01\x00"s},
  };
  for (const auto& c : cases) {
    auto r = decompressBody(c.body);
    ASSERT_FALSE(r.isOk()) << c.name;
    EXPECT_EQ(r.error().text(), "snappy: corrupt input") << c.name;
    auto w = decompressWriteBody(c.body);
    ASSERT_FALSE(w.isOk()) << c.name;
    EXPECT_EQ(w.error().text(), "snappy: corrupt input") << c.name;
  }
}

TEST(DecompressBody, HugeAnnouncedLengthFailsBeforeAllocating) {
  // Five bytes announcing 4 GiB - 1; nothing to produce it from.
  for (const std::string& body : {"\xff\xff\xff\xff\x0f"s, "\xff\xff\xff\xff\x0f\x00\x00\x00"s}) {
    gLargestAllocation = 0;
    auto r = decompressBody(body);
    auto w = decompressWriteBody(body);
    // Read before the assertions so that their own allocations are not counted. The 4096 limit
    // leaves room for small ones such as the error text.
    const size_t largest = gLargestAllocation.load();
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().text(), "snappy: corrupt input");
    ASSERT_FALSE(w.isOk());
    EXPECT_EQ(w.error().text(), "snappy: corrupt input");
    EXPECT_LT(largest, 4096u);
  }
}

TEST(DecompressBody, ValidBlocks) {
  // The densest block there is: one literal byte, then three-byte copies of 64.
  std::string dense =
      "\x00"
      "a"s;
  // 0xfe is a copy of (0xfe >> 2) + 1 = 64 bytes from offset 1, repeating the last byte. A limit
  // on announced lengths must still admit this ratio.
  for (int i = 0; i < 1000; ++i) dense += "\xfe\x01\x00"s;
  dense = pbtest::varint(1 + 64 * 1000) + dense;
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"zero bytes", "\x00"s, ""},
      {"literal",
       "\x03\x08"
       "abc"s,
       "abc"},
      {"copy",
       "\x06\x00"
       "a\x12\x01\x00"s,
       "aaaaaa"},
      {"five-byte length",
       "\x83\x80\x80\x80\x00\x08"
       "abc"s,
       "abc"},
      {"padded length past five bytes",
       "\x83\x80\x80\x80\x80\x80\x00\x08"
       "abc"s,
       "abc"},
      {"densest block", dense, std::string(64001, 'a')},
  };
  for (const auto& c : cases) {
    auto r = decompressBody(c.body);
    ASSERT_TRUE(r.isOk()) << c.name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing all 64001 bytes.
    EXPECT_TRUE(*r == c.want) << c.name;
    auto w = decompressWriteBody(c.body);
    ASSERT_TRUE(w.isOk()) << c.name;
    EXPECT_TRUE(w->view() == c.want) << c.name;
  }
}

TEST(CompressBody, RoundTripsAndWritesOneBlock) {
  // A fixed seed gives the same bytes on each run.
  std::mt19937_64 rnd(7);
  std::string random(300000, '\0');
  for (auto& ch : random) ch = static_cast<char>(rnd());
  std::string text;
  while (text.size() < 200000) text += "__name__=up,job=node,instance=host-" + std::to_string(text.size() % 977) + ";";
  for (const std::string& in : {""s, "x"s, std::string(1 << 20, '\0'), random, text}) {
    const std::string body = compressBody(in);
    // One block: the length varint first.
    EXPECT_EQ(body.substr(0, pbtest::varint(in.size()).size()), pbtest::varint(in.size()));
    auto back = decompressBody(body);
    ASSERT_TRUE(back.isOk()) << in.size();
    EXPECT_TRUE(*back == in) << in.size();
  }
}

}  // namespace
