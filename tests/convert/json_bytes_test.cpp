// Every byte against the rules the label JSON must meet: which bytes are
// copied as they are, in each form of the classifier (byte, word, the label
// run's vector and scalar loops) and in the written text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/labels.h"
#include "lumrin/labels_json_writer.h"

namespace lpa {
namespace {

// Written from the rules, not from the code: JSON takes unescaped any
// character from U+0020 on but " and \; the stored text also escapes < > &
// so that it is safe inside HTML; a byte from 0x80 on is copied only as
// part of a valid UTF-8 sequence, which a byte alone never is.
bool copiedAlone(int b) {
  if (b < 0x20 || b >= 0x80) return false;
  return b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// The fingerprint input of one label: name, 0xFF, value, 0xFF.
std::string run(const std::string& name, const std::string& value) { return name + '\xff' + value + '\xff'; }

// plainLabelsRun() reads up to kPlainCopySlack bytes beyond the run.
bool plainRun(const std::string& r) {
  std::vector<char> buf(r.size() + lumrin::kPlainCopySlack, 'a');
  if (!r.empty()) std::memcpy(buf.data(), r.data(), r.size());
  return lumrin::plainLabelsRun(buf.data(), r.size(), 1);
}

TEST(JsonBytes, EveryByteClassifiedAsTheRulesSay) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const auto c = static_cast<unsigned char>(b);
    const bool copied = copiedAlone(b);
    EXPECT_EQ(jsonByteNeedsWork(c), !copied);

    // The word form, with the byte in each of the eight places among plain ones.
    for (int lane = 0; lane < 8; ++lane) {
      char bytes[8];
      std::memset(bytes, 'a', 8);
      bytes[lane] = static_cast<char>(c);
      uint64_t w;
      std::memcpy(&w, bytes, 8);
      EXPECT_EQ(detail::wordNeedsWork(w), !copied) << "lane " << lane;
    }

    // The written text: the byte itself between quotes exactly when it is
    // copied, in the short, the 8-to-16 and the long path of the writer.
    for (const size_t pad : {size_t{0}, size_t{5}, size_t{20}}) {
      const std::string in = std::string(pad, 'x') + static_cast<char>(c);
      const std::string as = '"' + in + '"';
      EXPECT_EQ(jsonString(in) == as, copied) << "after " << pad << " bytes";
    }

    // The label run: the byte in the name or the value, at the start, the
    // middle or the end, in runs short enough for the scalar loop alone and
    // long enough for the vector blocks and their overlapping rest.
    for (const size_t len : {size_t{1}, size_t{6}, size_t{17}, size_t{40}}) {
      for (const size_t at : {size_t{0}, len / 2, len - 1}) {
        std::string field(len, 'v');
        field[at] = static_cast<char>(c);
        EXPECT_EQ(plainRun(run(field, "value")), copied) << "name of " << len << " at " << at;
        EXPECT_EQ(plainRun(run("n", field)), copied) << "value of " << len << " at " << at;
      }
    }
  }
}

// The 0xFF bytes of a run separate its names and values: a run of plain
// labels is plain however many there are, and one 0xFF more or less is not.
TEST(JsonBytes, LabelRunCountsItsSeparators) {
  std::string r;
  for (int i = 0; i < 40; ++i) r += run("name" + std::to_string(i), "value");
  std::vector<char> buf(r.size() + lumrin::kPlainCopySlack, 'a');
  std::memcpy(buf.data(), r.data(), r.size());
  EXPECT_TRUE(lumrin::plainLabelsRun(buf.data(), r.size(), 40));
  EXPECT_FALSE(lumrin::plainLabelsRun(buf.data(), r.size(), 39));
  EXPECT_FALSE(lumrin::plainLabelsRun(buf.data(), r.size(), 41));
}

}  // namespace
}  // namespace lpa
