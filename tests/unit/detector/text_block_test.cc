/*
 * Checks how separate word boxes become whole email addresses, narrowed spans, padded line boxes
 * and rows. The tests build words by hand with `word` and mostly compare the result through
 * `texts`, so position alone decides what belongs together: y tells the line and the gap in x
 * tells the neighbour. They share no state and can run in any order.
 */
#include "detector/text_block.h"

#include <gtest/gtest.h>

namespace velloran::detector {
namespace {

// The default height of 40 matters: line, distance and padding limits are measured in heights, so
// changing it would move the edges that the cases below sit on.
TextBlock word(const std::string& text, int64_t x, int64_t y, int64_t w = 100, int64_t h = 40) {
  TextBlock b;
  b.text = text;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  return b;
}

std::vector<std::string> texts(const std::vector<TextBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.text);
  return out;
}

// The domain sits 2 px lower than the local part, so being on one line allows a small shift; the
// merged box takes the upper top.
TEST(TextBlocks, SplitEmailsMergeWithTheirWordsAsSources) {
  auto merged = merge_split_emails(
      {word("Write", 0, 0), word("jo.smith@", 120, 0, 180), word("example.org", 310, 2, 200), word("today", 520, 0)});
  ASSERT_EQ(texts(merged), (std::vector<std::string>{"Write", "jo.smith@example.org", "today"}));
  const TextBlock& m = merged[1];
  EXPECT_EQ(m.x, 120);
  EXPECT_EQ(m.y, 0);
  // The domain ends at 310 + 200 = 510, and 510 - 120 = 390.
  EXPECT_EQ(m.width, 390);  // to the right edge of the domain
  ASSERT_TRUE(m.sources);
  EXPECT_EQ(texts(*m.sources), (std::vector<std::string>{"jo.smith@", "example.org"}));

  // The "@" may also be a word of its own, in which case three neighbours join, here with gaps of
  // 10 px.
  auto three = merge_split_emails({word("jo", 0, 0), word("@", 110, 0, 20), word("example.co.uk", 140, 0, 220)});
  ASSERT_EQ(texts(three), (std::vector<std::string>{"jo@example.co.uk"}));
  EXPECT_EQ(texts(*three[0].sources), (std::vector<std::string>{"jo", "@", "example.co.uk"}));

  // A domain without a final two-letter part is not merged; nor is a lone first "@".
  EXPECT_EQ(texts(merge_split_emails({word("jo@", 0, 0), word("example", 110, 0)})),
            (std::vector<std::string>{"jo@", "example"}));
  // "a b" holds a space and cannot be a local part, so it stays out while the "@" and the domain
  // still join.
  EXPECT_EQ(texts(merge_split_emails({word("a b", 0, 0), word("@", 110, 0), word("example.org", 140, 0)})),
            (std::vector<std::string>{"a b", "@example.org"}));
}

// A wrapped address shows as a word far right on one line followed by one at x 0 on the next, 50
// px lower. The pieces are joined as they stand, and a hyphen at the break is kept.
TEST(TextBlocks, AnAddressWrappedAtALinesEndIsReadWhole) {
  const struct {
    std::vector<TextBlock> words;
    std::vector<std::string> read;
  } cases[] = {
      // At a hyphen of the domain, and between two characters of it.
      {{word("reader.doc@northwick-", 400, 0, 300), word("example.org", 0, 50)}, {"reader.doc@northwick-example.org"}},
      {{word("reader.doc@north", 400, 0, 300), word("wick.example.org", 0, 50)}, {"reader.doc@northwick.example.org"}},
      {{word("jo@example.", 400, 0, 300), word("co.uk", 0, 50)}, {"jo@example.co.uk"}},
      // A whole address at a line's end stays as it is; so does a word on the same line.
      {{word("jo@example.org", 400, 0, 300), word("next.line", 0, 50)}, {"jo@example.org", "next.line"}},
      {{word("jo@example-", 0, 0, 300), word("more.org", 310, 0)}, {"jo@example-", "more.org"}},
  };
  for (const auto& c : cases) {
    const std::vector<TextBlock> merged = merge_split_emails(c.words);
    EXPECT_EQ(texts(merged), c.read) << c.words[0].text;
    // Only the joined cases end with one block; the two that must stay apart keep both words and
    // have no sources to check.
    if (merged.size() == 1) {
      ASSERT_TRUE(merged[0].sources);
      EXPECT_EQ(merged[0].sources->size(), 2u);  // one box per line
    }
  }
}

// The dot before "org" was lost in reading, so the fragments are reported with spaces between them
// as they were seen, and no dot is put back.
TEST(TextBlocks, SeparatorLossNeedsTheFragmentsOnTheSameLine) {
  auto found = recover_separator_loss({word("Email:", 0, 0), word("jo.smith@", 120, 0), word("example", 240, 0),
                                       word("org", 360, 0), word("now", 480, 0)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].observed_text, "jo.smith@ example org");
  EXPECT_EQ(texts(found[0].sources), (std::vector<std::string>{"jo.smith@", "example", "org"}));

  // First the ending stands on another line, then it is a single letter, too short to end a
  // domain.
  EXPECT_TRUE(recover_separator_loss({word("jo@", 0, 0), word("example", 120, 0), word("org", 0, 100)}).empty());
  EXPECT_TRUE(recover_separator_loss({word("jo@", 0, 0), word("example", 120, 0), word("o", 240, 0)}).empty());
}

// The second argument is the index of the address block. Only the words to add are returned,
// without the address itself.
TEST(TextBlocks, LocalPartExtensionTakesOnlyWordsEndingInASeparator) {
  std::vector<TextBlock> blocks = {word("Contact", 0, 0), word("jo.", 110, 0, 60),
                                   word("smith@example.org", 180, 0, 300)};
  // "jo." ends at 170, 10 px before the address, and is taken; "Contact" has no separator at its
  // end, so the walk left stops there.
  EXPECT_EQ(texts(extend_local_part_left(blocks, 2)), (std::vector<std::string>{"jo."}));
  std::vector<TextBlock> plain = {word("Contact", 0, 0), word("smith@example.org", 110, 0, 300)};
  EXPECT_TRUE(extend_local_part_left(plain, 1).empty());
  // The gap is 400 - 60 = 340 px, and three heights are 120.
  std::vector<TextBlock> far = {word("jo.", 0, 0, 60), word("smith@example.org", 400, 0, 300)};
  EXPECT_TRUE(extend_local_part_left(far, 1).empty());  // more than 3 heights away
  std::vector<TextBlock> below = {word("jo.", 0, 100, 60), word("smith@example.org", 70, 0, 300)};
  EXPECT_TRUE(extend_local_part_left(below, 1).empty());  // not on the same line
}

TEST(TextBlocks, SpanNarrowingShrinksToTheCoveredCharacters) {
  TextBlock numbers = word("0123456789", 100, 50, 200, 40);
  numbers.char_spans = std::vector<std::pair<int64_t, int64_t>>{};
  // Character i covers x 100 + 20i to 120 + 20i, so the ten spans fill the 200 px box exactly.
  for (int i = 0; i < 10; ++i) numbers.char_spans->push_back({100 + 20 * i, 120 + 20 * i});
  // The end is exclusive: characters 2, 3 and 4 run from x 140 to 200, hence the width of 60.
  auto narrowed = narrow_blocks_to_span({numbers}, {0}, 2, 5);
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0].text, "234");
  EXPECT_EQ(narrowed[0].x, 140);
  EXPECT_EQ(narrowed[0].width, 60);
  EXPECT_EQ(narrowed[0].y, 50);
  // The whole block, or a block without spans, stays as it is.
  EXPECT_EQ(narrow_blocks_to_span({numbers}, {0}, 0, 10)[0].width, 200);
  // Without spans there is no telling where a character stands, so the box is kept whole rather
  // than cut by estimate.
  EXPECT_EQ(narrow_blocks_to_span({word("0123456789", 100, 50, 200)}, {0}, 2, 5)[0].text, "0123456789");
}

TEST(TextBlocks, OneBoxPerLineWithPadding) {
  // Given out of order on purpose: the lines must come back from top to bottom. "first" and
  // "first-b" share a line that covers x 100–360 and y 100–142.
  auto two_lines = line_grouped_bboxes(
      {word("second", 100, 200, 200, 40), word("first", 100, 100, 150, 40), word("first-b", 260, 102, 100, 40)}, 3);
  ASSERT_EQ(two_lines.size(), 2u);
  EXPECT_LT(two_lines[0].y, two_lines[1].y);
  // h = 42: left max(2, round(5.04)) = 5, right max(8, round(23.1)) = 23, top/bottom max(2, round(6.3)) = 6.
  EXPECT_EQ(two_lines[0].x, 95);
  EXPECT_EQ(two_lines[0].y, 94);
  EXPECT_EQ(two_lines[0].width, 360 - 95 + 23);
  EXPECT_EQ(two_lines[0].height, 142 + 6 - 94);
  EXPECT_EQ(two_lines[0].page_number, 3);
  // The area must follow the padded size, not that of the words.
  EXPECT_EQ(two_lines[0].area, two_lines[0].width * two_lines[0].height);

  // The left padding of 2 would put x at 1 - 2 = -1, so it is clipped to 0; the right edge is 6 +
  // 8 = 14.
  auto small = line_grouped_bboxes({word("x", 1, 1, 5, 5)}, 1);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].x, 0);                    // clipped at the page's left edge
  EXPECT_EQ(small[0].x + small[0].width, 14);  // right padding at least 8
  EXPECT_TRUE(line_grouped_bboxes({}, 1).empty());
  // Halves go to the even neighbour, so 2.5 gives 2 where std::round would give 3.
  EXPECT_EQ(round_half_even(2.5), 2);
  EXPECT_EQ(round_half_even(3.5), 4);
}

// Six tenths of 40 is 24, so tops 0, 10 and 23 share a row and 100 starts another. Within a row
// the words are ordered by x, which puts "d" before "b" although it sits lower.
TEST(TextBlocks, RowsClusterByTopWithinSixTenthsOfAHeight) {
  auto rows = cluster_rows({word("b", 200, 10), word("a", 0, 0), word("c", 0, 100), word("d", 100, 23)});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(texts(rows[0]), (std::vector<std::string>{"a", "d", "b"}));
  EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace velloran::detector
