/*
 * Works on the positioned words of a page: groups them into rows, joins email addresses that were
 * split into several blocks, and turns a stretch of matched text back into boxes. PageString joins
 * the words into one string; a byte span found in it goes through overlapping() to block indexes
 * and through narrowed() to blocks cut down to the matched characters, which line_grouped_bboxes
 * can turn into one padded box per line. A joined email keeps the blocks it was made from in
 * `sources`, so that it can still be boxed where its pieces are drawn. Blocks are taken in list
 * order, so neighbours in the list are treated as neighbours in the text.
 */
#include "detector/text_block.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <regex>

#include "common/text.h"

namespace velloran::detector {

namespace {

const std::regex& email_regex() {
  static const std::regex re(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})");
  return re;
}

// Bytes outside letters and digits must appear in `extra`. In the default C locale the bytes of a
// multi-byte UTF-8 character are not alphanumeric, so accented text fails.
bool all_of_chars(const std::string& s, const char* extra, bool allow_empty) {
  if (s.empty()) return allow_empty;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (!std::strchr(extra, c)) return false;
  }
  return true;
}

// One or more of letters, digits, '.', '-', then '.' and at least two letters.
bool is_domain_like(const std::string& s) {
  static const std::regex re(R"([A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  return std::regex_match(s, re);
}

bool is_local_part(const std::string& s) { return all_of_chars(s, "._%+-", false); }
// A dot is refused here because a fragment holding one has not lost its separators.
bool is_dotless_fragment(const std::string& s) { return all_of_chars(s, "-", false); }

// `a` ends a line with an address whose domain is unfinished ("…@northwick-",
// "…@example.", "…@north"), and `b`, the next line's first word, finishes it.
bool wraps_onto(const TextBlock& a, const TextBlock& b) {
  const size_t at = a.text.find('@');
  // The size test guarantees at least one character after '@', which domain.back() below relies
  // on.
  if (at == std::string::npos || at == 0 || a.text.size() < at + 2 || !is_local_part(a.text.substr(0, at))) {
    return false;
  }
  const std::string domain = a.text.substr(at + 1);
  const bool unfinished = domain.back() == '-' || domain.back() == '.' || domain.find('.') == std::string::npos;
  if (!unfinished || !all_of_chars(domain, ".-", false)) return false;
  // The next line: below `a`, starting to its left.
  if (b.y < a.y + a.height / 2 || b.x >= a.x) return false;
  // `b` must look like a domain by itself, so "co.uk" can complete "jo@example." but a bare "org"
  // cannot. The joined text is then tested as a whole.
  return is_domain_like(b.text) && is_email(a.text + b.text);
}

// Strict comparison: boxes that only touch at an edge do not overlap.
bool overlaps_vertically(const TextBlock& a, const TextBlock& b) {
  return std::min(a.bottom(), b.bottom()) > std::max(a.y, b.y);
}

// Flattens a block that is already a join into its pieces, so a further join lists original pieces
// and not the intermediate block.
std::vector<TextBlock> sources_or_self(const TextBlock& b) {
  if (b.sources) return *b.sources;
  return {b};
}

// Pieces stored in `sources` carry no sources or character spans of their own, which keeps the
// list one level deep.
TextBlock plain(const TextBlock& b) {
  TextBlock copy = b;
  copy.sources.reset();
  copy.char_spans.reset();
  return copy;
}

}  // namespace

bool is_email(const std::string& text) { return std::regex_match(text, email_regex()); }
bool contains_email(const std::string& text) { return std::regex_search(text, email_regex()); }

// Under the default rounding mode ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
int64_t round_half_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Sorting by top edge first means only the latest row can still accept a block. Each block is
// compared with the row's first block, not its last, so a slow drift cannot chain lines together:
// with heights of 20 the limit is 12, and tops 100, 110, 115 give the rows {100, 110} and {115}.
std::vector<std::vector<TextBlock>> cluster_rows(const std::vector<TextBlock>& blocks) {
  std::vector<TextBlock> sorted = blocks;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TextBlock& a, const TextBlock& b) { return a.y < b.y; });
  std::vector<std::vector<TextBlock>> rows;
  for (const TextBlock& b : sorted) {
    if (!rows.empty()) {
      const TextBlock& first = rows.back().front();
      if (std::abs(b.y - first.y) <= 0.6 * std::max(b.height, first.height)) {
        rows.back().push_back(b);
        continue;
      }
    }
    rows.push_back({b});
  }
  // Left-to-right order is applied only after grouping, since the grouping needs front() to stay
  // the topmost block.
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(), [](const TextBlock& a, const TextBlock& b) { return a.x < b.x; });
  }
  return rows;
}

std::vector<TextBlock> merge_split_emails(const std::vector<TextBlock>& blocks) {
  if (blocks.size() < 2) return blocks;
  std::vector<TextBlock> out;
  size_t i = 0;
  while (i < blocks.size()) {
    const TextBlock& b = blocks[i];
    bool has_next = i + 1 < blocks.size();
    // 1. "local" "@" "domain": the last emitted block takes the other two.
    if (b.text == "@" && i > 0 && has_next && is_domain_like(blocks[i + 1].text) && !out.empty() &&
        all_of_chars(out.back().text, "._%+-", false)) {
      TextBlock& last = out.back();
      const TextBlock& next = blocks[i + 1];
      TextBlock merged;
      merged.text = last.text + "@" + next.text;
      merged.x = last.x;
      merged.y = std::min({last.y, b.y, next.y});
      // If the domain sits on the next line its right edge can lie left of the start, so the width
      // never drops below the first block's: start 100, width 50 and a domain ending at 60 give
      // 50, not -40.
      merged.width = std::max(next.right() - last.x, last.width);
      merged.height = std::max({last.height, b.height, next.height});
      merged.page_number = last.page_number;
      std::vector<TextBlock> sources = sources_or_self(last);
      for (auto& s : sources) s = plain(s);
      sources.push_back(plain(b));
      sources.push_back(plain(next));
      merged.sources = std::move(sources);
      last = std::move(merged);
      i += 2;
      continue;
    }
    // 2. "local@" (or a lone "@") followed by "domain".
    if (b.text.size() >= 1 && b.text.back() == '@' && has_next && is_domain_like(blocks[i + 1].text)) {
      const TextBlock& next = blocks[i + 1];
      TextBlock merged;
      merged.text = b.text + next.text;
      merged.x = b.x;
      merged.y = std::min(b.y, next.y);
      merged.width = std::max(next.right() - b.x, b.width);
      merged.height = std::max(b.height, next.height);
      merged.page_number = b.page_number;
      merged.sources = std::vector<TextBlock>{plain(b), plain(next)};
      out.push_back(std::move(merged));
      i += 2;
      continue;
    }
    // 3. An address wrapped at a line's end, at a hyphen of its domain or
    // between two of its characters: "reader.doc@northwick-" / "example.org".
    if (has_next && wraps_onto(b, blocks[i + 1])) {
      const TextBlock& next = blocks[i + 1];
      // The box stays that of the first line's piece; one box around both lines would cover
      // unrelated words. The character spans are dropped because they describe only the first
      // piece, and narrow_blocks_to_span uses `sources` only when they are absent.
      TextBlock merged = b;
      merged.text = b.text + next.text;
      merged.char_spans.reset();
      merged.sources = std::vector<TextBlock>{plain(b), plain(next)};
      out.push_back(std::move(merged));
      i += 2;
      continue;
    }
    out.push_back(b);
    ++i;
  }
  return out;
}

std::vector<SeparatorLoss> recover_separator_loss(const std::vector<TextBlock>& blocks) {
  std::vector<SeparatorLoss> found;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const TextBlock& anchor = blocks[i];
    if (anchor.text.empty() || anchor.text.back() != '@') continue;
    std::string local = anchor.text.substr(0, anchor.text.size() - 1);
    if (!is_local_part(local) || contains_email(anchor.text)) continue;
    std::vector<std::string> fragments;
    std::vector<TextBlock> sources = {anchor};
    // At most four fragments are tried, and the first block on another line or with other
    // characters ends the search.
    for (size_t k = i + 1; k < blocks.size() && k <= i + 4; ++k) {
      const TextBlock& f = blocks[k];
      if (!overlaps_vertically(anchor, f) || !is_dotless_fragment(f.text)) break;
      fragments.push_back(f.text);
      sources.push_back(f);
      if (fragments.size() < 2) continue;
      std::string restored = local + "@";
      std::string observed = anchor.text;
      for (size_t n = 0; n < fragments.size(); ++n) {
        restored += (n ? "." : "") + fragments[n];
        observed += " " + fragments[n];
      }
      // The shortest reading that forms an address wins; later fragments are not looked at.
      if (is_email(restored)) {
        found.push_back({observed, sources});
        break;
      }
    }
  }
  return found;
}

std::vector<TextBlock> extend_local_part_left(const std::vector<TextBlock>& blocks, size_t i) {
  std::vector<TextBlock> taken;
  if (i >= blocks.size()) return taken;
  const TextBlock& target = blocks[i];
  size_t after = i;  // the block to the right of the candidate
  // `k-- > 0` tests before decrementing, so the walk starts at i - 1 and ends after index 0
  // without wrapping.
  for (size_t k = i; k-- > 0 && taken.size() < 3;) {
    const TextBlock& b = blocks[k];
    const std::string& t = b.text;
    bool shape = !t.empty() && std::strchr("._%+-", t.back()) && all_of_chars(t, "._%+-", false);
    // The gap is measured to the block taken last, while line and height are judged against the
    // target. With heights of 10, a gap above 30 or an overlap ends the walk.
    int64_t gap = blocks[after].x - b.right();
    double limit = 3.0 * std::max(b.height, target.height);
    if (!overlaps_vertically(b, target) || !shape || gap < 0 || gap > limit) break;
    taken.push_back(b);
    after = k;
  }
  // Blocks were gathered right to left; callers get them in reading order.
  std::reverse(taken.begin(), taken.end());
  return taken;
}

// `starts` runs parallel to `blocks`, and it and the span count characters, not bytes. A block
// "Ref:AB12" starting at 10 with span 14 to 18 gives lo = 4 and hi = 8, hence "AB12". Whenever a
// block cannot be cut reliably it is kept whole, so the result covers too much rather than too
// little.
std::vector<TextBlock> narrow_blocks_to_span(const std::vector<TextBlock>& blocks, const std::vector<size_t>& starts,
                                             size_t span_start, size_t span_end) {
  std::vector<TextBlock> out;
  for (size_t n = 0; n < blocks.size(); ++n) {
    const TextBlock& b = blocks[n];
    std::u32string chars = utf8_decode(b.text);
    const int64_t len = static_cast<int64_t>(chars.size());
    const int64_t start = static_cast<int64_t>(starts[n]);
    int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(span_start) - start);
    int64_t hi = std::min<int64_t>(len, static_cast<int64_t>(span_end) - start);
    bool whole = lo == 0 && hi == len;
    if (b.sources && !b.char_spans) {
      // A word joined across lines is boxed where its pieces are drawn.
      out.insert(out.end(), b.sources->begin(), b.sources->end());
      continue;
    }
    // Spans that do not match the text one to one cannot be indexed by character, so such a block
    // stays whole.
    if (!b.char_spans || static_cast<int64_t>(b.char_spans->size()) != len || lo >= hi || whole) {
      out.push_back(b);
      continue;
    }
    int64_t x0 = INT64_MAX, x1 = INT64_MIN;
    for (int64_t c = lo; c < hi; ++c) {
      x0 = std::min(x0, (*b.char_spans)[c].first);
      x1 = std::max(x1, (*b.char_spans)[c].second);
    }
    x0 = std::max(x0, b.x);
    x1 = std::min(x1, b.right());
    // Character spans lying outside the block's own box leave nothing after clamping; the full
    // block is used instead.
    if (x1 <= x0) {
      out.push_back(b);
      continue;
    }
    TextBlock narrow;
    narrow.text = utf8_encode(chars.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
    narrow.x = x0;
    narrow.y = b.y;
    narrow.width = std::max<int64_t>(1, x1 - x0);
    narrow.height = b.height;
    narrow.page_number = b.page_number;
    out.push_back(std::move(narrow));
  }
  return out;
}

namespace {

// The box between two corners, width and height at least 1.
engine::BoundingBox box_from_corners(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t page_number) {
  engine::BoundingBox b;
  b.x = x0;
  b.y = y0;
  b.width = std::max<int64_t>(1, x1 - x0);
  b.height = std::max<int64_t>(1, y1 - y0);
  b.page_number = page_number;
  b.area = b.width * b.height;
  return b;
}

}  // namespace

// Needs at least one word: with none, the corners keep their extreme start values and the
// subtraction in box_from_corners overflows.
engine::BoundingBox union_box(const std::vector<TextBlock>& words, int64_t page_number) {
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const TextBlock& w : words) {
    x0 = std::min(x0, w.x);
    y0 = std::min(y0, w.y);
    x1 = std::max(x1, w.right());
    y1 = std::max(y1, w.bottom());
  }
  return box_from_corners(x0, y0, x1, y1, page_number);
}

std::vector<engine::BoundingBox> line_grouped_bboxes(const std::vector<TextBlock>& blocks, int64_t page_number) {
  std::vector<engine::BoundingBox> boxes;
  if (blocks.empty()) return boxes;
  std::vector<TextBlock> sorted = blocks;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TextBlock& a, const TextBlock& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::vector<std::vector<TextBlock>> lines;
  for (const TextBlock& b : sorted) {
    bool placed = false;
    for (auto& line : lines) {
      const TextBlock& first = line.front();
      int64_t overlap = std::min(first.bottom(), b.bottom()) - std::max(first.y, b.y);
      // Joins the first line whose opening block shares more than half of the smaller height: for
      // heights 20 and 10, more than 5.
      if (overlap > 0.5 * std::min(first.height, b.height)) {
        line.push_back(b);
        placed = true;
        break;
      }
    }
    if (!placed) lines.push_back({b});
  }
  for (const auto& line : lines) {
    const engine::BoundingBox tight = union_box(line, page_number);
    const int64_t h = tight.height;
    // Padding scales with line height above fixed minimums, and is widest on the right. A line at
    // (100, 50) sized 80 x 20 gets 2 left, 11 right and 3 above and below, giving x 98 to 191 and
    // y 47 to 73. Only the left and top are clamped, as the page size is not known here.
    const int64_t left = std::max<int64_t>(2, round_half_even(0.12 * h));
    const int64_t right = std::max<int64_t>(8, round_half_even(0.55 * h));
    const int64_t vertical = std::max<int64_t>(2, round_half_even(0.15 * h));
    const int64_t x_min = std::max<int64_t>(0, tight.x - left);
    const int64_t y_min = std::max<int64_t>(0, tight.y - vertical);
    const int64_t x_max = tight.x + tight.width + right;
    const int64_t y_max = tight.y + tight.height + vertical;
    boxes.push_back(box_from_corners(x_min, y_min, x_max, y_max, page_number));
  }
  // Padding can reorder lines: tops 100 and 105 with heights 10 and 60 become 98 and 96.
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const engine::BoundingBox& a, const engine::BoundingBox& b) { return a.y < b.y; });
  return boxes;
}

// Boxes that only touch do not overlap. Page numbers are not compared, so both boxes must come
// from the same page.
bool boxes_overlap(const engine::BoundingBox& a, const engine::BoundingBox& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

PageString::PageString(const std::vector<TextBlock>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) text += ' ';
    byte_starts.push_back(text.size());
    text += blocks[i].text;
  }
  // One entry per byte plus one for the end, so an exclusive end offset can be converted too.
  // Continuation bytes (10xxxxxx) do not count: "é a" gives 0, 1, 1, 2, 3.
  chars_before.resize(text.size() + 1);
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    chars_before[i] = n;
    n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  chars_before[text.size()] = n;
  for (size_t start : byte_starts) char_starts.push_back(chars_before[start]);
}

// `blocks` must be the list the object was built from, since byte_starts is read by the same
// index. The span is half-open: in "jo smith", bytes 3 to 8 pick only the second block, and the
// joining space alone picks none.
std::vector<size_t> PageString::overlapping(const std::vector<TextBlock>& blocks, size_t s, size_t e) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (byte_starts[i] < e && byte_starts[i] + blocks[i].text.size() > s) out.push_back(i);
  }
  return out;
}

std::vector<TextBlock> PageString::narrowed(const std::vector<TextBlock>& blocks, const std::vector<size_t>& which,
                                            size_t s, size_t e) const {
  std::vector<TextBlock> picked;
  std::vector<size_t> starts;
  for (size_t i : which) {
    picked.push_back(blocks[i]);
    starts.push_back(char_starts[i]);
  }
  // The span arrives in bytes and is converted here, because narrow_blocks_to_span counts
  // characters. The result can hold more blocks than `which` when a joined word is replaced by its
  // pieces.
  return narrow_blocks_to_span(picked, starts, char_at(s), char_at(e));
}

}  // namespace velloran::detector
