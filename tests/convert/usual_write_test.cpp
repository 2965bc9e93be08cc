// The one pass over a write request's bytes (decodeUsualWrite, the walk of
// protocol/write_walk.h) against the full decoder: what it takes, the full
// decoder takes too, into the same rows and the same counts; what it leaves
// is left whole to the full decoder.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "convert/rows.h"
#include "protocol/codec.h"
#include "support/pb_builder.h"
#include "support/write_counts.h"

using namespace std::string_literals;
using namespace pbtest;
using lpa::protocol::decodeWriteRequest;

namespace {

std::string ts(const std::string& fields) { return msg(1, fields); }

// Rows as text: per series its JSON, fingerprint text and samples.
std::string describe(const lpa::WriteRows& w) {
  const auto& req = w.request;
  std::string out;
  for (const auto& s : req.series) {
    out.append(req.json(s)).append(" ").append(req.hash(s));
    for (size_t i = s.firstRow; i < s.firstRow + s.rowCount; ++i) {
      out.append(" ").append(std::to_string(std::bit_cast<uint64_t>(req.rows[i].value)));
      out.append("@").append(std::to_string(req.rows[i].timestampMs));
    }
    out += "\n";
  }
  for (const size_t n : w.seriesSamples) out.append(std::to_string(n)).append(" ");
  return out;
}

// Whether the one pass took `bytes`; when it did, the full decoder must
// accept them too, into the same rows, and the counts must be the count's.
bool takenAlike(const std::string& bytes, const std::string& what) {
  auto one = lpa::decodeUsualWrite(bytes, UINT64_MAX);
  auto full = decodeWriteRequest(bytes);
  if (!one) return false;
  EXPECT_TRUE(full.isOk()) << what << ": taken, but the full decoder says " << full.error().text() << " [" << hex(bytes)
                           << "]";
  if (full.isOk()) {
    EXPECT_EQ(describe(one->rows), describe(lpa::writesToLumrinRequest(*full))) << what;
  }
  lpa::testing::expectCountsOfTheCount(one->rows.counts, bytes, what);
  return true;
}

const std::string kLong(200, 'v');  // a length of two bytes

TEST(DecodeUsualWrite, TakesTheUsualEncodingAndMatchesTheFullDecoder) {
  const struct {
    const char* name;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"empty request", "", true},
      {"plain", ts(label("__name__", "up") + label("job", "node") + sample(1.5, 1000) + sample(-2, -1)), true},
      {"empty series", ts("") + ts(label("a", "b")), true},
      {"samples before labels", ts(sample(1, 2) + label("a", "b")), true},
      {"value before name", ts(msg(1, msg(2, "v") + msg(1, "n"))), true},
      {"repeated name and value: the last holds", ts(msg(1, msg(1, "a") + msg(1, "job") + msg(2, "x") + msg(2, "y"))),
       true},
      {"label with name only, empty label", ts(msg(1, msg(1, "n")) + msg(1, "")), true},
      {"long value, non-minimal length",
       ts(label("n", kLong) + msg(1,
                                  "\x0a\x83\x00"
                                  "job"s)),
       true},
      {"sample fields swapped and repeated", ts(msg(2, uvar(2, 5) + dbl(1, 1) + uvar(2, 6) + dbl(1, 2))), true},
      {"empty sample, negative time", ts(msg(2, "") + sample(-0.0, -1)), true},
      {"invalid UTF-8", ts(label("\xff\xfe", "\xc3\x28")), true},
      // Left to the full decoder.
      {"metadata", msg(3, uvar(1, 2)) + ts(label("a", "b")), false},
      {"exemplar", ts(label("a", "b") + msg(3, label("t", "x"))), false},
      {"histogram", ts(msg(4, uvar(1, 1))), false},
      {"unknown request field", uvar(2, 5) + ts(""), false},
      {"unknown label field", ts(msg(1, uvar(3, 1))), false},
      {"unknown sample field", ts(msg(2, key(5, 5) + "abcd")), false},
      {"non-minimal key", "\x8a\x00\x00"s, false},
      // Malformed.
      {"series past end", "\x0a\x05\x0a"s, false},
      {"label past series end",
       ts("\x0a\x05"
          "ab"s),
       false},
      {"name past label end",
       ts(msg(1,
              "\x0a\x05"
              "ab"s)),
       false},
      {"name as varint", ts(msg(1, uvar(1, 1))), false},
      {"value cut short", ts(msg(2, "\x09"s + std::string(7, '\x01'))), false},
      {"time stamp of eleven bytes", ts(msg(2, "\x10"s + std::string(10, '\xff') + "\x01")), false},
      {"time stamp cut short", ts(msg(2, "\x10\x80"s)), false},
      {"tag zero in series", ts(label("a", "b")) + ts("\x00"s), false},
      {"length of eleven bytes", "\x0a"s + std::string(10, '\xff') + "\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(takenAlike(c.bytes, c.name), c.taken) << c.name;
}

// Every byte of a valid request changed in several ways, and every prefix:
// whatever the one pass takes, the full decoder takes alike.
TEST(DecodeUsualWrite, NeverTakesWhatTheFullDecoderWouldNot) {
  const std::string body = ts(label("__name__", "node_cpu_seconds_total") + label("instance", "10.0.0.1:9100") +
                              label("x", kLong) + sample(3.25, 1700000000000) + sample(1, -5)) +
                           ts(label("a", "") + msg(1, msg(2, "v") + msg(1, "n")) + msg(2, uvar(2, 7))) + ts("");
  ASSERT_TRUE(takenAlike(body, "original"));
  int taken = 0, total = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const auto orig = static_cast<unsigned char>(body[i]);
    for (const unsigned char b : {0x00, 0x01, 0x09, 0x0a, 0x10, 0x12, 0x7f, 0x80, 0xff, orig ^ 1, orig ^ 0x80}) {
      if (b == orig) continue;
      std::string m = body;
      m[i] = static_cast<char>(b);
      taken += takenAlike(m, "byte " + std::to_string(i) + " = " + std::to_string(b));
      ++total;
    }
  }
  for (size_t n = 0; n < body.size(); ++n) {
    taken += takenAlike(body.substr(0, n), "prefix " + std::to_string(n));
    ++total;
  }
  // The mutations reach both sides: some still take the fast way, most not.
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, total);
}

// Bodies made by a reference encoder: the random one is taken the fast way,
// the one with every message is not; both alike.
TEST(DecodeUsualWrite, ReferenceEncoderBodies) {
  for (const auto& [file, taken] : {std::pair{"write_random.snappy", true}, std::pair{"write_basic.snappy", false}}) {
    std::ifstream in(std::string(LPA_SOURCE_DIR) + "/tests/protocol/vectors/" + file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    auto raw = lpa::protocol::decompressBody(body.str());
    ASSERT_TRUE(raw.isOk()) << file;
    EXPECT_EQ(takenAlike(*raw, file), taken) << file;
  }
}

}  // namespace
