// TextBlock, the positioned word every text detector reads, and the
// geometric routines over blocks: row clustering, repair of e-mail
// addresses the text layer split or whose dots it lost, and one tight box
// per text line for the words of a match.
//
// All positions are render pixels (Part of the shared pixel space: points x
// DPI / 72, origin top-left). Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_types/types.h"

namespace velloran::detector {

struct TextBlock {
  std::string text;
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 1;
  int64_t height = 1;
  int64_t page_number = 1;
  // For a block merged from several words: the words it was made from.
  std::optional<std::vector<TextBlock>> sources;
  // For text-layer words: each character's left and right pixel edge.
  std::optional<std::vector<std::pair<int64_t, int64_t>>> char_spans;

  int64_t right() const { return x + width; }
  int64_t bottom() const { return y + height; }
  // Text, position, size and page; sources and char_spans do not take part.
  bool operator==(const TextBlock& o) const {
    return text == o.text && x == o.x && y == o.y && width == o.width && height == o.height &&
           page_number == o.page_number;
  }
};

// The e-mail address pattern shared by the detectors.
bool is_email(const std::string& text);        // the whole text is one address
bool contains_email(const std::string& text);  // an address occurs anywhere in it

// A page's words line by line, each line left to right.
using Rows = std::vector<std::vector<TextBlock>>;

// Rows of blocks: sorted by y (stable); a block joins the last row when its
// y is within 0.6 x the larger height of that row's first block; each row
// sorted by x.
std::vector<std::vector<TextBlock>> cluster_rows(const std::vector<TextBlock>& blocks);

// Joins "local@" + "domain" and "local" + "@" + "domain" into one block each,
// keeping the words as its sources.
std::vector<TextBlock> merge_split_emails(const std::vector<TextBlock>& blocks);

struct SeparatorLoss {
  std::string observed_text;       // what the layer showed: the words joined by single spaces
  std::vector<TextBlock> sources;  // the anchor and its fragments, in order
};
// Addresses whose dots the text layer turned into spaces ("jo@" "example" "org").
std::vector<SeparatorLoss> recover_separator_loss(const std::vector<TextBlock>& blocks);

// The blocks just before block `i` that carry the start of a local part cut
// off by a space (a word ending in '.', '_', '%', '+' or '-'), at most three,
// in reading order.
std::vector<TextBlock> extend_local_part_left(const std::vector<TextBlock>& blocks, size_t i);

// Narrows each block of a match to the characters the match covers, using
// the blocks' character spans. `starts` are the blocks' start offsets in the
// page text (block texts joined by single spaces); [span_start, span_end)
// is the match's span in that text.
std::vector<TextBlock> narrow_blocks_to_span(const std::vector<TextBlock>& blocks, const std::vector<size_t>& starts,
                                             size_t span_start, size_t span_end);

// True when the two boxes share some area (touching edges do not count).
bool boxes_overlap(const engine::BoundingBox& a, const engine::BoundingBox& b);

// The smallest box around the words, width and height at least 1, no padding.
engine::BoundingBox union_box(const std::vector<TextBlock>& words, int64_t page_number);

// One padded box per text line of the given words, top line first.
std::vector<engine::BoundingBox> line_grouped_bboxes(const std::vector<TextBlock>& blocks, int64_t page_number);

// Blocks' texts joined by single spaces (a line, or a page), with each
// block's start in bytes (for matching) and in characters (for narrowing to
// the characters of a match).
struct PageString {
  std::string text;
  std::vector<size_t> byte_starts;
  std::vector<size_t> char_starts;
  std::vector<size_t> chars_before;  // per byte offset, the characters before it
  explicit PageString(const std::vector<TextBlock>& blocks);
  size_t char_at(size_t byte) const { return chars_before[std::min(byte, text.size())]; }
  // The indexes of the blocks that [s, e) (bytes) touches.
  std::vector<size_t> overlapping(const std::vector<TextBlock>& blocks, size_t s, size_t e) const;
  // The blocks of a match narrowed to its characters.
  std::vector<TextBlock> narrowed(const std::vector<TextBlock>& blocks, const std::vector<size_t>& which, size_t s,
                                  size_t e) const;
};

// Rounds to the nearest integer, halves to even.
int64_t round_half_even(double v);

}  // namespace velloran::detector
