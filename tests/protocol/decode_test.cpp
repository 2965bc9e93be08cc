/*
 * Feeds hand-built protobuf bytes to decodeWriteRequest and decodeReadRequest and checks both what
 * they accept and how they fail. Failure tables pair each input with the exact error text. The
 * success tests cover unknown fields, repeated scalars, packed lists, truncated integers and
 * merged submessages. Inputs are nested with the pb_builder helpers: uvar writes a varint field,
 * dbl a 64-bit one, and msg a length-prefixed one, each taking the field number first. Raw byte
 * strings are used where the encoding itself must be odd or broken.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "support/pb_builder.h"

using namespace std::string_literals;
using namespace pbtest;
using lpa::protocol::decodeReadRequest;
using lpa::protocol::decodeWriteRequest;

namespace {

// One malformed input with the full text expected for it. The bytes are a std::string because many
// cases contain zero bytes, so literals need the s suffix to keep their length.
struct ErrorCase {
  const char* name;
  std::string bytes;
  std::string error;
};

// Wraps encoded fields as field 1 of a write request, so the result is a complete request with one
// series, not a bare series. Joining two results gives a request with two series.
std::string ts(const std::string& fields) { return msg(1, fields); }
// Goes one level deeper: the fields become a histogram, field 4 of a series, which is then wrapped
// as a request.
std::string histogram(const std::string& fields) { return ts(msg(4, fields)); }
const std::string kNegLen = "proto: negative length found during unmarshaling";
const std::string kEOF = "unexpected EOF";
const std::string kOverflow = "proto: integer overflow";
// Used as a length that cannot be added to a read position. After a one-byte key and a nine-byte
// length the position is 10, so adding this value overflows and gives the negative length error.
// With 10 subtracted the sum just fits, and the same input fails as an unexpected end instead.
constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();

std::vector<ErrorCase> writeErrorCases() {
  // A key is the field number shifted left by 3, plus the wire type. So 0x0c is field 1 with end
  // group (4), 0x13 opens group 2 and 0x14 closes it. A write request has no known field 2, so the
  // cases with keys 0x10 to 0x17 exercise skipping: an unknown field is still parsed, and a
  // damaged one fails the request. Field number 0x80000000 is reported as a signed 32-bit value,
  // hence -2147483648.
  std::vector<ErrorCase> c = {
      {"tag zero", "\x00"s, "proto: WriteRequest: illegal tag 0 (wire type 0)"},
      {"tag zero wire 2", "\x02"s, "proto: WriteRequest: illegal tag 0 (wire type 2)"},
      {"negative field number", key(0x80000000u, 2), "proto: WriteRequest: illegal tag -2147483648 (wire type 2)"},
      {"end group", "\x0c"s, "proto: WriteRequest: wiretype end group for non-group"},
      {"timeseries as varint", uvar(1, 1), "proto: wrong wireType = 0 for field Timeseries"},
      {"metadata as fixed64", dbl(3, 1), "proto: wrong wireType = 1 for field Metadata"},
      {"eleven-byte key", std::string(10, '\xff') + "\x01", kOverflow},
      {"ten continuation bytes at end", std::string(10, '\xff'), kOverflow},
      {"key cut short", "\x80"s, kEOF},
      {"series length past end", "\x0a\x05\x0a"s, kEOF},
      {"series length cut short", "\x0a\x80"s, kEOF},
      {"negative length", "\x0a" + varint(uint64_t{1} << 63), kNegLen},
      {"length overflows the position", "\x0a" + varint(kInt64Max), kNegLen},
      {"length just short of overflow", "\x0a" + varint(kInt64Max - 10), kEOF},
      {"unknown wire type 6", "\x16"s, "proto: illegal wireType 6"},
      {"unknown wire type 7", "\x17"s, "proto: illegal wireType 7"},
      {"unknown group never closed", "\x13\x08\x01"s, kEOF},
      {"unknown wire type inside group", "\x13\x16\x14"s, "proto: illegal wireType 6"},
      {"unknown fixed64 cut short", "\x11\x01\x02"s, kEOF},
      {"unknown fixed32 cut short", "\x15\x01"s, kEOF},
      {"unknown bytes past end",
       "\x12\x05"
       "ab"s,
       kEOF},
      {"unknown varint cut short", "\x10\x80"s, kEOF},
      {"unknown varint of eleven bytes", "\x10" + std::string(10, '\xff') + "\x01", kOverflow},
      {"unknown bytes negative length", "\x12" + varint(uint64_t{1} << 63), kNegLen},
      {"unknown bytes length overflows", "\x12" + varint(kInt64Max), kNegLen},
      {"unknown bytes in group overflows", "\x13\x12" + varint(kInt64Max), kNegLen},
      {"unknown fixed64 in group past end", "\x13\x11\x01"s, kEOF},
      // Nested messages name themselves.
      {"series tag zero", ts("\x00"s), "proto: TimeSeries: illegal tag 0 (wire type 0)"},
      {"series end group", ts("\x0c"s), "proto: TimeSeries: wiretype end group for non-group"},
      {"labels as varint", ts(uvar(1, 0)), "proto: wrong wireType = 0 for field Labels"},
      {"samples as fixed64", ts(dbl(2, 1)), "proto: wrong wireType = 1 for field Samples"},
      {"exemplars as varint", ts(uvar(3, 0)), "proto: wrong wireType = 0 for field Exemplars"},
      {"histograms as fixed32", ts(key(4, 5) + "abcd"), "proto: wrong wireType = 5 for field Histograms"},
      {"label tag zero", ts(msg(1, "\x00"s)), "proto: Label: illegal tag 0 (wire type 0)"},
      {"label name as varint", ts(msg(1, uvar(1, 0))), "proto: wrong wireType = 0 for field Name"},
      {"label value as fixed64", ts(msg(1, dbl(2, 0))), "proto: wrong wireType = 1 for field Value"},
      {"label string past its message",
       ts(msg(1,
              "\x0a\x05"
              "ab"s)) +
           "cdefgh",
       kEOF},
      {"sample end group", ts(msg(2, "\x0c"s)), "proto: Sample: wiretype end group for non-group"},
      {"sample value as varint", ts(msg(2, uvar(1, 0))), "proto: wrong wireType = 0 for field Value"},
      {"sample timestamp as fixed64", ts(msg(2, dbl(2, 0))), "proto: wrong wireType = 1 for field Timestamp"},
      {"sample value cut short", ts(msg(2, key(1, 1) + "abc")), kEOF},
      {"sample timestamp of eleven bytes", ts(msg(2, "\x10" + std::string(10, '\x80') + "\x01")), kOverflow},
      // Near misses of the plain label and sample shapes.
      {"label value length past its message",
       ts(msg(1,
              "\x0a\x01"
              "a\x12\x02"
              "b"s)),
       kEOF},
      {"label name length past its message",
       ts(msg(1,
              "\x0a\x05"
              "a\x12\x00"s)),
       kEOF},
      {"label with a trailing tag zero", ts(msg(1, msg(1, "a") + msg(2, "b") + "\x00"s)),
       "proto: Label: illegal tag 0 (wire type 0)"},
      {"sample timestamp not ended", ts(msg(2, dbl(1, 1) + "\x10\x80"s)), kEOF},
      {"sample timestamp of eleven bytes after value",
       ts(msg(2, dbl(1, 1) + "\x10" + std::string(10, '\x80') + "\x01")), kOverflow},
      {"sample with a trailing tag zero", ts(msg(2, dbl(1, 1) + uvar(2, 5) + "\x00"s)),
       "proto: Sample: illegal tag 0 (wire type 0)"},
      {"histogram sum as varint", histogram(uvar(3, 0)), "proto: wrong wireType = 0 for field Sum"},
      {"histogram tag zero", histogram("\x00"s), "proto: Histogram: illegal tag 0 (wire type 0)"},
      {"histogram deltas run cut short", histogram(msg(9, "\x80"s)), kEOF},
      {"histogram counts run cut short", histogram(msg(10, "abc")), kEOF},
      {"bucket span tag zero", histogram(msg(8, "\x00"s)), "proto: BucketSpan: illegal tag 0 (wire type 0)"},
      {"bucket span offset as fixed64", histogram(msg(8, dbl(1, 0))), "proto: wrong wireType = 1 for field Offset"},
      {"bucket span length as bytes", histogram(msg(8, msg(2, ""))), "proto: wrong wireType = 2 for field Length"},
      {"exemplar tag zero", ts(msg(3, "\x00"s)), "proto: Exemplar: illegal tag 0 (wire type 0)"},
      {"exemplar labels as varint", ts(msg(3, uvar(1, 0))), "proto: wrong wireType = 0 for field Labels"},
      {"exemplar value as varint", ts(msg(3, uvar(2, 0))), "proto: wrong wireType = 0 for field Value"},
      {"exemplar timestamp as bytes", ts(msg(3, msg(3, ""))), "proto: wrong wireType = 2 for field Timestamp"},
      {"exemplar label tag zero", ts(msg(3, msg(1, "\x00"s))), "proto: Label: illegal tag 0 (wire type 0)"},
      {"metadata tag zero", msg(3, "\x00"s), "proto: MetricMetadata: illegal tag 0 (wire type 0)"},
      {"metadata type as bytes", msg(3, msg(1, "")), "proto: wrong wireType = 2 for field Type"},
      {"metadata family name as varint", msg(3, uvar(2, 0)), "proto: wrong wireType = 0 for field MetricFamilyName"},
      {"metadata help as varint", msg(3, uvar(4, 0)), "proto: wrong wireType = 0 for field Help"},
      {"metadata unit as varint", msg(3, uvar(5, 0)), "proto: wrong wireType = 0 for field Unit"},
      // The first failure fails the whole request, after valid series too.
      {"bad second series", ts(label("a", "b")) + ts("\x00"s), "proto: TimeSeries: illegal tag 0 (wire type 0)"},
  };
  // Every histogram field with a wire type it does not have.
  const struct {
    // Field 3 is absent from the table because the "histogram sum as varint" case covers it.
    // Repeated number fields accept two wire types, packed and single, so their rows must avoid
    // both: field 9 takes 2 and 0 and is tested with 1, field 10 takes 2 and 1 and is tested with
    // 0.
    int field;
    int wire;
    // Serves twice, as the case name and as the field name in the expected message, so it must be
    // spelled as the decoder reports it.
    const char* name;
  } hist[] = {{1, 1, "CountInt"},        {2, 0, "CountFloat"},     {4, 2, "Schema"},          {5, 0, "ZeroThreshold"},
              {6, 5, "ZeroCountInt"},    {7, 0, "ZeroCountFloat"}, {8, 0, "NegativeSpans"},   {9, 1, "NegativeDeltas"},
              {10, 0, "NegativeCounts"}, {11, 5, "PositiveSpans"}, {12, 5, "PositiveDeltas"}, {13, 5, "PositiveCounts"},
              {14, 2, "ResetHint"},      {15, 1, "Timestamp"}};
  // The row for field 4 with wire type 2, for instance, expects "proto: wrong wireType = 2 for
  // field Schema".
  for (const auto& h : hist) {
    // Followed by enough bytes for any wire type; the check comes first.
    c.push_back({h.name, histogram(key(static_cast<uint64_t>(h.field), h.wire) + std::string(9, '\x01')),
                 "proto: wrong wireType = " + std::to_string(h.wire) + " for field " + h.name});
  }
  return c;
}

TEST(DecodeWriteRequest, FailsWithTheTextOfTheFirstFault) {
  for (const auto& c : writeErrorCases()) {
    auto r = decodeWriteRequest(c.bytes);
    // Must stop the test here, since the next line reads the error, which a successful result does
    // not have.
    ASSERT_FALSE(r.isOk()) << c.name;
    // The input is printed in hex because most cases are not readable text.
    EXPECT_EQ(r.error().text(), c.error) << c.name << " [" << hex(c.bytes) << "]";
  }
}

std::vector<ErrorCase> readErrorCases() {
  // Nesting follows the message: queries are field 1 of the request, and inside a query matchers
  // are field 3 and hints field 4. Response types are field 2 and accept a varint or a packed run,
  // so the wrong types tried are 1 and 5. In "\x12\x03\x01" the run announces 3 bytes and has 1.
  // The closing case, 0x2b, opens unknown group 5 and ends before closing it.
  std::vector<ErrorCase> c = {
      {"tag zero", "\x00"s, "proto: ReadRequest: illegal tag 0 (wire type 0)"},
      {"end group", "\x0c"s, "proto: ReadRequest: wiretype end group for non-group"},
      {"queries as varint", uvar(1, 0), "proto: wrong wireType = 0 for field Queries"},
      {"response types as fixed64", dbl(2, 0), "proto: wrong wireType = 1 for field AcceptedResponseTypes"},
      {"response types as fixed32", key(2, 5) + "abcd", "proto: wrong wireType = 5 for field AcceptedResponseTypes"},
      {"response types run cut short", msg(2, "\x80"s), kEOF},
      {"response types run past end", "\x12\x03\x01"s, kEOF},
      {"query tag zero", msg(1, "\x00"s), "proto: Query: illegal tag 0 (wire type 0)"},
      {"query start as fixed64", msg(1, dbl(1, 0)), "proto: wrong wireType = 1 for field StartTimestampMs"},
      {"query end as bytes", msg(1, msg(2, "")), "proto: wrong wireType = 2 for field EndTimestampMs"},
      {"query matchers as varint", msg(1, uvar(3, 0)), "proto: wrong wireType = 0 for field Matchers"},
      {"query hints as varint", msg(1, uvar(4, 0)), "proto: wrong wireType = 0 for field Hints"},
      {"matcher tag zero", msg(1, msg(3, "\x00"s)), "proto: LabelMatcher: illegal tag 0 (wire type 0)"},
      {"matcher type as bytes", msg(1, msg(3, msg(1, ""))), "proto: wrong wireType = 2 for field Type"},
      {"matcher name as varint", msg(1, msg(3, uvar(2, 0))), "proto: wrong wireType = 0 for field Name"},
      {"matcher value as varint", msg(1, msg(3, uvar(3, 0))), "proto: wrong wireType = 0 for field Value"},
      {"matcher value past end",
       msg(1, msg(3,
                  "\x1a\x09"
                  "abc"s)),
       kEOF},
      {"hints tag zero", msg(1, msg(4, "\x00"s)), "proto: ReadHints: illegal tag 0 (wire type 0)"},
      {"hints step as bytes", msg(1, msg(4, msg(1, ""))), "proto: wrong wireType = 2 for field StepMs"},
      {"hints func as varint", msg(1, msg(4, uvar(2, 0))), "proto: wrong wireType = 0 for field Func"},
      {"hints start as fixed64", msg(1, msg(4, dbl(3, 0))), "proto: wrong wireType = 1 for field StartMs"},
      {"hints end as fixed32", msg(1, msg(4, key(4, 5) + "abcd")), "proto: wrong wireType = 5 for field EndMs"},
      {"hints grouping as varint", msg(1, msg(4, uvar(5, 0))), "proto: wrong wireType = 0 for field Grouping"},
      {"hints by as bytes", msg(1, msg(4, msg(6, ""))), "proto: wrong wireType = 2 for field By"},
      {"hints range as fixed64", msg(1, msg(4, dbl(7, 0))), "proto: wrong wireType = 1 for field RangeMs"},
      {"unknown group in query never closed", msg(1, "\x2b"s), kEOF},
  };
  return c;
}

// Holds the read decoder to the same contract as the write decoder: the error names the message or
// field where decoding stopped, even when it lies several levels down.
TEST(DecodeReadRequest, FailsWithTheTextOfTheFirstFault) {
  for (const auto& c : readErrorCases()) {
    auto r = decodeReadRequest(c.bytes);
    ASSERT_FALSE(r.isOk()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name << " [" << hex(c.bytes) << "]";
  }
}

// Protobuf omits absent fields, so zero bytes are a valid message with everything at its default,
// not a truncated one.
TEST(DecodeWriteRequest, EmptyInputIsAnEmptyRequest) {
  auto r = decodeWriteRequest("");
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(r->timeseries.empty());
  EXPECT_TRUE(r->metadata.empty());
}

// The plain series every variant below must decode to.
const std::string kSeries = label("__name__", "up") + label("job", "node") + sample(1.5, 1000) + sample(-2, -1);

// A failed ASSERT returns from this helper only, and the caller goes on to its next case. That
// return is also why the function has to be void. The what argument names the case in each failure
// message.
void expectPlainSeries(const lpa::protocol::TimeSeries& s, const std::string& what) {
  ASSERT_EQ(s.labels.size(), 2u) << what;
  EXPECT_EQ(s.labels[0].name, "__name__") << what;
  EXPECT_EQ(s.labels[0].value, "up") << what;
  EXPECT_EQ(s.labels[1].name, "job") << what;
  EXPECT_EQ(s.labels[1].value, "node") << what;
  ASSERT_EQ(s.samples.size(), 2u) << what;
  EXPECT_EQ(s.samples[0].value, 1.5) << what;
  EXPECT_EQ(s.samples[0].timestamp, 1000) << what;
  EXPECT_EQ(s.samples[1].value, -2) << what;
  // Negative timestamps are sent as the 64-bit two's complement value, so -1 takes the full ten
  // varint bytes.
  EXPECT_EQ(s.samples[1].timestamp, -1) << what;
}

TEST(DecodeWriteRequest, ExtraAndUnknownDataHasNoEffect) {
  // A valid histogram that mixes packed and single entries for fields 9 and 10 and includes an
  // empty span. In its case it comes before the labels and samples, so a decoder that consumed too
  // much or too little of it would damage the series that follows.
  const std::string fullHistogram = uvar(1, 10) + dbl(3, 12.5) + uvar(4, 5) + dbl(5, 1e-9) + dbl(7, 2) +
                                    msg(8, uvar(1, 3) + uvar(2, 2)) + msg(9, "\x02\x01"s) + uvar(9, 4) +
                                    msg(10, std::string(16, '\0')) + dbl(10, 1) + msg(11, "") + uvar(14, 2) +
                                    uvar(15, 77);
  // Every row must decode to the same single series. The group row nests group 3 inside group 2,
  // and its contents use field number 1, which must not be mistaken for a series. In the row with
  // long lengths, "\x83\x00" is the length 3 padded to two bytes, and the second sample puts its
  // timestamp before its value. These shapes are all valid, so a shortcut for the usual layout has
  // to fall back correctly.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain", ts(kSeries)},
      {"field 2 as varint", uvar(2, 5) + ts(kSeries)},
      {"field 2 as bytes", ts(kSeries) + msg(2, "whatever")},
      {"field 2 as group", "\x13\x08\x01\x1b\x0a\x01x\x1c\x14"s + ts(kSeries)},
      {"fixed32 and fixed64 unknowns", key(9, 5) + "abcd" + key(10, 1) + "abcdefgh" + ts(kSeries)},
      {"metadata", msg(3, uvar(1, 2) + msg(2, "up") + msg(4, "help text") + msg(5, "seconds")) + ts(kSeries)},
      {"exemplar", ts(kSeries + msg(3, label("trace_id", "abc") + dbl(2, 0.5) + uvar(3, 42)))},
      {"histogram", ts(msg(4, fullHistogram) + kSeries)},
      {"label and sample fields with long lengths or extra fields",
       ts(msg(1, msg(1, "__name__") + msg(2, "up") + uvar(3, 1)) +
          msg(1, key(1, 2) +
                     "\x83\x00"
                     "job"s +
                     msg(2, "node")) +
          msg(2, dbl(1, 1.5) + uvar(2, 1000) + key(5, 5) + "abcd") +
          msg(2, uvar(2, static_cast<uint64_t>(-1)) + dbl(1, -2)))},
      {"unknown fields inside series and samples",
       ts(uvar(9, 1) + label("__name__", "up") + msg(1, msg(1, "job") + uvar(7, 7) + msg(2, "node")) +
          msg(2, dbl(1, 1.5) + key(3, 5) + "zzzz" + uvar(2, 1000)) + sample(-2, -1))},
  };
  for (const auto& c : cases) {
    auto r = decodeWriteRequest(c.bytes);
    ASSERT_TRUE(r.isOk()) << c.name << ": " << r.error().text();
    // Unknown data must not add a series either, so the count is checked before the contents.
    ASSERT_EQ(r->timeseries.size(), 1u) << c.name;
    expectPlainSeries(r->timeseries[0], c.name);
  }
}

TEST(DecodeWriteRequest, ScalarsTakeTheLastOccurrenceListsKeepOrder) {
  // The first label sends its name as "a" then "job" and its value as "x" then "y", so job=y is
  // expected. The sample sends 1 at 5, then 2 at 6, and the later pair wins. Repetition inside one
  // message overwrites, while a repeated label message adds another label.
  const std::string bytes = ts(msg(1, msg(1, "a") + msg(1, "job") + msg(2, "x") + msg(2, "y")) +
                               label("job", "second") + msg(2, dbl(1, 1) + uvar(2, 5) + dbl(1, 2) + uvar(2, 6))) +
                            ts("");
  auto r = decodeWriteRequest(bytes);
  ASSERT_TRUE(r.isOk()) << r.error().text();
  // The second series is an empty message. It still takes its place in the list and is not
  // dropped.
  ASSERT_EQ(r->timeseries.size(), 2u);
  const auto& s = r->timeseries[0];
  ASSERT_EQ(s.labels.size(), 2u);  // duplicates are kept here; rows resolve them
  EXPECT_EQ(s.labels[0].name, "job");
  EXPECT_EQ(s.labels[0].value, "y");
  EXPECT_EQ(s.labels[1].value, "second");
  ASSERT_EQ(s.samples.size(), 1u);
  EXPECT_EQ(s.samples[0].value, 2);
  EXPECT_EQ(s.samples[0].timestamp, 6);
  EXPECT_TRUE(r->timeseries[1].labels.empty());
}

TEST(DecodeWriteRequest, BytesAreTakenAsReceived) {
  // Neither string is valid UTF-8, and the name contains a zero byte, so its length is given
  // explicitly. The decoder must neither reject nor repair such input.
  const std::string name("\xff\xfe\x00x", 4);
  const std::string value("\xc3\x28\x80", 3);
  auto r = decodeWriteRequest(ts(label(name, value) + label("", "")));
  ASSERT_TRUE(r.isOk()) << r.error().text();
  ASSERT_EQ(r->timeseries[0].labels.size(), 2u);
  EXPECT_EQ(r->timeseries[0].labels[0].name, name);
  EXPECT_EQ(r->timeseries[0].labels[0].value, value);
  // An empty name is also passed through; decoding does not judge whether a label makes sense.
  EXPECT_EQ(r->timeseries[0].labels[1].name, "");
}

TEST(DecodeWriteRequest, IntegerWidthsAndUnusualButValidKeys) {
  // A ten-byte varint whose last byte carries bits past 64: they are dropped.
  const std::string ts10 = std::string("\x10") + std::string(9, '\xff') + "\x7f";
  // A key whose field number has bits above 32: the low 32 bits count.
  const std::string wideKey = varint(((uint64_t{1} << 32 | 1) << 3) | 2);
  // The inner message is 13 bytes, and ts adds a one-byte key and a one-byte length, so size() - 2
  // gives 13 again. The wide key then stands in for the ordinary one. Should the sample grow to
  // 128 bytes, the length would need two bytes and the subtraction would be wrong.
  const std::string bytes = wideKey + varint(ts(msg(2, ts10)).size() - 2) + msg(2, ts10) +
                            ts(msg(2, uvar(2, static_cast<uint64_t>(std::numeric_limits<int64_t>::min()))));
  auto r = decodeWriteRequest(bytes);
  ASSERT_TRUE(r.isOk()) << r.error().text();
  ASSERT_EQ(r->timeseries.size(), 2u);
  // Nine bytes of 0xff supply 63 set bits, and the tenth byte contributes only its lowest bit. All
  // 64 bits are set, which is -1 as a signed value.
  EXPECT_EQ(r->timeseries[0].samples.at(0).timestamp, -1);
  EXPECT_EQ(r->timeseries[1].samples.at(0).timestamp, std::numeric_limits<int64_t>::min());
}

TEST(DecodeWriteRequest, HistogramsAreDecodedInFull) {
  // Fields 1 and 2 both set the count and fields 6 and 7 both set the zero count, so within each
  // pair the later one decides the type as well as the value. Signed fields use zigzag encoding: 5
  // is -3, and the span offset 3 is -2. The packed deltas 02 01 are 1 and -1, and the single 4
  // that follows is 2.
  const std::string h = uvar(1, 10) + dbl(2, 2.5) /* count: last wins */ + dbl(3, 12.5) + uvar(4, 5) /* -3 */ +
                        dbl(5, 1e-9) + dbl(7, 3) + uvar(6, 4) /* zero_count: last wins */ +
                        msg(8, uvar(1, 3) + uvar(2, (uint64_t{1} << 32) + 2)) + msg(9, "\x02\x01"s) + uvar(9, 4) +
                        dbl(10, 1) + msg(13, std::string(8, '\0')) + uvar(14, 2) + uvar(15, 77);
  auto r = decodeWriteRequest(histogram(h));
  ASSERT_TRUE(r.isOk()) << r.error().text();
  const auto& hist = r->timeseries.at(0).histograms.at(0);
  // The alternative held is asserted first because std::get throws when the variant holds the
  // other type.
  ASSERT_TRUE(std::holds_alternative<double>(hist.count));
  EXPECT_EQ(std::get<double>(hist.count), 2.5);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(hist.zeroCount));
  EXPECT_EQ(std::get<uint64_t>(hist.zeroCount), 4u);
  EXPECT_EQ(hist.sum, 12.5);
  EXPECT_EQ(hist.schema, -3);
  ASSERT_EQ(hist.negativeSpans.size(), 1u);
  EXPECT_EQ(hist.negativeSpans[0].offset, -2);
  EXPECT_EQ(hist.negativeSpans[0].length, 2u);                       // low 32 bits
  EXPECT_EQ(hist.negativeDeltas, (std::vector<int64_t>{1, -1, 2}));  // packed then unpacked
  EXPECT_EQ(hist.negativeCounts, (std::vector<double>{1}));
  // Eight zero bytes in a packed run are one double, 0, so the list has one element and is not
  // empty.
  EXPECT_EQ(hist.positiveCounts, (std::vector<double>{0}));
  EXPECT_EQ(hist.resetHint, lpa::protocol::Histogram::ResetHint::no);
  EXPECT_EQ(hist.timestamp, 77);
}

TEST(DecodeReadRequest, ResponseTypesPackedUnpackedOrMixed) {
  using RT = lpa::protocol::ReadRequest::ResponseType;
  // All three encodings must give this same list. In the mixed row a single value, an empty run, a
  // run of one and another single value are joined in the order received; the empty run adds
  // nothing, and the query placed between them does not restart the list.
  const std::vector<RT> want = {RT::samples, RT::streamedXorChunks, RT::streamedXorChunks};
  // The query's start time of 5 is checked in every case, to show that it survives wherever it
  // sits among the response types.
  const std::string q = msg(1, uvar(1, 5));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"packed", q + msg(2, "\x00\x01\x01"s)},
      {"unpacked", uvar(2, 0) + q + uvar(2, 1) + uvar(2, 1)},
      {"mixed", uvar(2, 0) + msg(2, "") + msg(2, "\x01"s) + q + uvar(2, 1)},
  };
  for (const auto& c : cases) {
    auto r = decodeReadRequest(c.bytes);
    ASSERT_TRUE(r.isOk()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->acceptedResponseTypes, want) << c.name;
    ASSERT_EQ(r->queries.size(), 1u) << c.name;
    EXPECT_EQ(r->queries[0].startTimestampMs, 5) << c.name;
  }
}

TEST(DecodeReadRequest, QueryFieldsMatcherTypesAndMergedHints) {
  using Type = lpa::protocol::LabelMatcher::Type;
  // Hints are sent twice and merge instead of replacing each other: the step of 15000 from the
  // first is kept, the function changes from sum to rate, and the grouping lists are joined. The
  // end time is also sent twice, 200 then 300, and the last one counts.
  const std::string query =
      uvar(1, static_cast<uint64_t>(int64_t{-100})) + uvar(2, 200) +
      msg(3, uvar(1, 7) + msg(2, "job") + msg(3, "n.*")) + msg(3, uvar(1, 0xffffffffffffffffu) + msg(2, "a")) +
      msg(3, "") + msg(4, uvar(1, 15000) + msg(5, "job") + msg(2, "sum")) + uvar(2, 300) +
      msg(4, msg(2, "rate") + msg(5, "instance") + uvar(6, 2) + uvar(7, 60000) + uvar(3, 1) + uvar(4, 2));
  auto r = decodeReadRequest(msg(1, query) + msg(1, ""));
  ASSERT_TRUE(r.isOk()) << r.error().text();
  ASSERT_EQ(r->queries.size(), 2u);
  const auto& q = r->queries[0];
  EXPECT_EQ(q.startTimestampMs, -100);
  EXPECT_EQ(q.endTimestampMs, 300);
  ASSERT_EQ(q.matchers.size(), 3u);
  // A matcher type outside the known set reaches the caller unchanged, so code that switches on it
  // has to handle unknown values.
  EXPECT_EQ(static_cast<int32_t>(q.matchers[0].type), 7);  // not validated
  EXPECT_EQ(q.matchers[0].name, "job");
  EXPECT_EQ(q.matchers[0].value, "n.*");
  EXPECT_EQ(static_cast<int32_t>(q.matchers[1].type), -1);  // low 32 bits
  // The third matcher was an empty message. It is still kept, with equality as its default type
  // and empty strings.
  EXPECT_EQ(q.matchers[2].type, Type::eq);
  EXPECT_EQ(q.matchers[2].name, "");
  ASSERT_TRUE(q.hints.has_value());
  EXPECT_EQ(q.hints->stepMs, 15000);
  EXPECT_EQ(q.hints->func, "rate");
  EXPECT_EQ(q.hints->grouping, (std::vector<std::string>{"job", "instance"}));
  // The flag was sent as 2; a nonzero varint reads as true.
  EXPECT_TRUE(q.hints->by);
  EXPECT_EQ(q.hints->rangeMs, 60000);
  EXPECT_EQ(q.hints->startMs, 1);
  EXPECT_EQ(q.hints->endMs, 2);
  // A query that sent no hints has none at all, which callers can tell apart from hints whose
  // fields are all zero.
  EXPECT_FALSE(r->queries[1].hints.has_value());
  EXPECT_TRUE(r->queries[1].matchers.empty());
}

}  // namespace
