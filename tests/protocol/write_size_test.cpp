// Counting a WriteRequest's parts from its bytes, before decoding.
#include "protocol/write_size.h"

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "support/pb_builder.h"

namespace {

using lpa::protocol::countWriteRequest;
using lpa::protocol::WriteCounts;
using namespace pbtest;

TEST(CountWriteRequest, CountsWhatTheDecoderWouldBuild) {
  const std::string s1 = label("__name__", "up") + label("job", "node") + sample(1, 1000) + sample(2, 2000);
  const std::string s2 = label("__name__", "x") + sample(3, 1000);
  const std::string body = msg(1, s1) + msg(1, s2) + uvar(7, 1);  // an unknown field is skipped
  const WriteCounts c = countWriteRequest(body);
  EXPECT_EQ(c.series, 2u);
  EXPECT_EQ(c.labels, 3u);
  // The expected figure covers what is inside the Label messages, with the keys and lengths of
  // name and value but not those of the Label itself: 10 + 4 + 5 + 6 + 10 + 3 = 38 bytes.
  EXPECT_EQ(
      c.labelBytes,
      (msg(1, "__name__") + msg(2, "up") + msg(1, "job") + msg(2, "node") + msg(1, "__name__") + msg(2, "x")).size());
  EXPECT_EQ(c.samples, 3u);
  EXPECT_EQ(c.otherBytes, 0u);
  // The decoder agrees on what is there.
  auto req = lpa::protocol::decodeWriteRequest(body);
  ASSERT_TRUE(req.isOk());
  EXPECT_EQ(req->timeseries.size(), c.series);
}

TEST(CountWriteRequest, EmptySamplesAndSeriesCountInFull) {
  // Two bytes per empty sample: the kind of body that decodes into far more
  // memory than it takes.
  std::string samples;
  // Each one is the two bytes 0x12 0x00, so 200,000 bytes stand for 100,000 samples.
  for (int i = 0; i < 100000; ++i) samples += msg(2, "");
  std::string series;
  for (int i = 0; i < 1000; ++i) series += msg(1, "");
  const WriteCounts c = countWriteRequest(msg(1, samples) + series);
  // The series that holds the samples plus the 1,000 empty ones.
  EXPECT_EQ(c.series, 1001u);
  EXPECT_EQ(c.samples, 100000u);
  EXPECT_EQ(c.labels, 0u);
}

TEST(CountWriteRequest, ExemplarsHistogramsAndMetadataAreBounded) {
  struct Case {
    const char* what;
    std::string body;
    // A lower bound, so the test leaves the exact estimate open.
    uint64_t atLeast;
  };
  const std::string deltas = std::string(1000, '\x01');  // 1,000 one-byte varints, 8 bytes each decoded
  const std::vector<Case> cases = {
      {"exemplar", msg(1, msg(3, label("a", "b") + dbl(2, 1))), 1},
      {"histogram", msg(1, msg(4, msg(9, deltas))), 8 * 1000},
      {"metadata", msg(3, msg(2, "name") + msg(4, "help")), 1},
  };
  for (const auto& tc : cases) {
    const WriteCounts c = countWriteRequest(tc.body);
    EXPECT_GE(c.otherBytes, tc.atLeast) << tc.what;
    EXPECT_EQ(c.samples, 0u) << tc.what;
  }
}

TEST(CountWriteRequest, StopsAtMalformedBytes) {
  const std::string good = msg(1, sample(1, 1) + sample(2, 2));
  struct Case {
    const char* what;
    std::string body;
    uint64_t series, samples;
  };
  // 0x0a opens field 1 and 0x7f announces 127 bytes where 13 follow; the sample inside that cut
  // series must not count, so two samples remain, not three. In the next case the length is
  // 4,294,967,295, and 0x0c is field 1 with wire type 4.
  const std::vector<Case> cases = {
      {"truncated series", good + "\x0a\x7f" + sample(1, 1), 1, 2},
      {"length past the end", good + "\x0a\xff\xff\xff\xff\x0f", 1, 2},
      {"end group", good + "\x0c", 1, 2},
      {"empty", "", 0, 0},
  };
  for (const auto& tc : cases) {
    const WriteCounts c = countWriteRequest(tc.body);
    EXPECT_EQ(c.series, tc.series) << tc.what;
    EXPECT_EQ(c.samples, tc.samples) << tc.what;
  }
}

TEST(DecompressedLength, MatchesTheBlockAndFailsLikeDecompression) {
  const std::string data(100000, 'a');
  auto n = lpa::protocol::decompressedLength(lpa::protocol::compressBody(data));
  ASSERT_TRUE(n.isOk());
  EXPECT_EQ(*n, data.size());
  // The first has no length, the second is a varint without a last byte, and the third announces
  // 2,097,151 bytes with none behind it, so a readable length alone is not enough.
  for (const std::string& bad : {std::string(), std::string("\xff\xff\xff\xff\xff\xff"), std::string("\xff\xff\x7f")}) {
    auto e = lpa::protocol::decompressedLength(bad);
    // error() is read next, so a success has to end the test here.
    ASSERT_FALSE(e.isOk());
    EXPECT_EQ(e.error().message, "snappy: corrupt input");
  }
}

}  // namespace
