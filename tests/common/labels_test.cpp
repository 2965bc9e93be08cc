// Label sets that borrow or own their bytes, and the fingerprint text kept
// inline or on the heap.
#include "common/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

lpa::LabelSet labelSet(const std::vector<std::pair<std::string, std::string>>& pairs) {
  lpa::LabelSet s;
  for (const auto& [n, v] : pairs) s.set(n, v);
  return s;
}

TEST(LabelSet, BorrowedCopiedMovedAndChanged) {
  std::string backing = "nameval";
  const lpa::LabelSet::Pair pairs[] = {{std::string_view(backing).substr(0, 4), std::string_view(backing).substr(4)}};
  auto borrowed = lpa::LabelSet::borrowing(pairs);
  ASSERT_NE(borrowed.find("name"), nullptr);
  EXPECT_EQ(*borrowed.find("name"), "val");
  EXPECT_EQ(borrowed.find("nam"), nullptr);

  lpa::LabelSet copy = borrowed;  // a copy owns its bytes
  lpa::LabelSet changed = borrowed;
  auto stillBorrowed = std::move(borrowed);
  changed.set("a", "first");  // before "name"
  changed.set("a", "second");
  backing.assign("XXXXXXX");
  EXPECT_EQ(copy, labelSet({{"name", "val"}}));
  EXPECT_EQ(changed, labelSet({{"a", "second"}, {"name", "val"}}));
  EXPECT_EQ(stillBorrowed.pairs()[0].first, "XXXX");

  // Moving an owning set keeps its views valid; the source is left empty.
  lpa::LabelSet moved = std::move(changed);
  EXPECT_EQ(moved, labelSet({{"a", "second"}, {"name", "val"}}));
  EXPECT_TRUE(changed.empty());  // NOLINT(bugprone-use-after-move)
  lpa::LabelSet assigned;
  assigned = moved;
  moved = lpa::LabelSet();
  EXPECT_EQ(assigned, labelSet({{"a", "second"}, {"name", "val"}}));
}

TEST(HashText, InlineOrOnTheHeapAlwaysTerminated) {
  for (const std::string& text : {""s, "0123456789abcdef"s, std::string(40, 'h'), "short"s}) {
    lpa::HashText h;
    h = std::string(50, 'z');  // a long text first, then the one under test
    h = text;
    EXPECT_EQ(h.view(), text);
    EXPECT_EQ(h.data()[h.size()], '\0');
    const lpa::HashText copy = h;
    EXPECT_EQ(copy, text);
  }
}

}  // namespace
