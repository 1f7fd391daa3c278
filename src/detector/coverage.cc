/*
 * Reports which parts of a page the column scan leaves to a human reader. The words are clustered
 * into rows; rows of one cell are joined into prose regions, while rows of several cells are
 * searched for name-like columns under unknown headers. Both kinds become zones, and the mode
 * tells whether the zones are precise enough to use or the whole page should be looked at.
 */
#include "detector/coverage.h"

#include <algorithm>

#include "common/text.h"
#include "common/unicode.h"
#include "detector/table_heuristics.h"
#include "detector/text_layer.h"

namespace velloran::detector {

namespace {

// The page number given to the union is arbitrary, since a zone keeps only the rectangle.
engine::CoverageZone zone_of(const std::vector<TextBlock>& words) {
  const engine::BoundingBox b = union_box(words, 1);
  return {b.x, b.y, b.width, b.height, std::nullopt};
}

// Length is counted in code points, so accented letters cost no more than plain ones. Closing
// punctuation marks a sentence, and a text without letters, such as "2024", is data.
bool reads_like_label(const std::string& text) {
  if (text.empty() || utf8_decode(text).size() > kColumnLabelChars) return false;
  if (split_blanks(text).size() > kColumnLabelTokens) return false;
  if (std::string(".!?,;:").find(text.back()) != std::string::npos) return false;
  const std::u32string chars = utf8_decode(text);
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return is_letter(c); });
}

int64_t top_of(const std::vector<TextBlock>& row) {
  int64_t y = INT64_MAX;
  for (const TextBlock& w : row) y = std::min(y, w.y);
  return y;
}
int64_t bottom_of(const std::vector<TextBlock>& row) {
  int64_t y = INT64_MIN;
  for (const TextBlock& w : row) y = std::max(y, w.bottom());
  return y;
}
int64_t height_of(const std::vector<TextBlock>& row) {
  int64_t h = 0;
  for (const TextBlock& w : row) h = std::max(h, w.height);
  return h;
}

}  // namespace

std::vector<std::pair<std::string, engine::CoverageZone>> find_unrecognised_name_columns(
    const std::vector<std::vector<TextBlock>>& rows) {
  std::vector<std::pair<std::string, engine::CoverageZone>> out;
  std::vector<std::vector<Cell>> multi;
  for (const auto& row : rows) {
    std::vector<Cell> cells = segment_cells(row);
    if (cells.size() >= 2) multi.push_back(std::move(cells));
  }
  // This check must come before the look at the second row below.
  if (multi.size() < 3) return out;
  // A title row with several cells may stand above the real header, so the second row wins when it
  // looks like one. The header then needs two more rows: with it in second place, four rows in
  // all.
  const size_t header_row = is_header_like(multi[1]) ? 1 : 0;
  if (multi.size() - header_row < 3) return out;
  const std::vector<Cell>& header_cells = multi[header_row];
  for (const Cell& header : header_cells) {
    const std::string label(trim(header.text));
    if (!reads_like_label(label)) continue;
    if (matches_header(label, HeaderPatterns::strong_name()) ||
        matches_header(label, HeaderPatterns::strong_address()) ||
        matches_header(label, HeaderPatterns::weak_address())) {
      continue;  // scanned by the detector
    }
    std::vector<ColumnValue> values = collect_column(multi, header_row, multi.size(), header, header_cells);
    if (values.size() < kMinColumnRows) continue;
    size_t names = 0;
    for (const ColumnValue& v : values) names += looks_like_a_name(v.text);
    const double share = static_cast<double>(names) / static_cast<double>(values.size());
    // One name-like value is enough to go on: 1 of 10 gives 0.1 and is kept, while a column
    // without any is dropped.
    if (share == 0) continue;
    // A weak name header counts as scanned only when enough values look like names; below that
    // share the column is still reported.
    if (matches_header(label, HeaderPatterns::weak_name()) && share >= kNameVote) continue;  // scanned
    std::vector<TextBlock> words = header.words;
    for (const ColumnValue& v : values) words.insert(words.end(), v.words.begin(), v.words.end());
    engine::CoverageZone zone = zone_of(words);
    zone.label = label;
    out.emplace_back(label, std::move(zone));
  }
  return out;
}

engine::CoverageResult coverage_of_words(const std::vector<TextBlock>& layer) {
  engine::CoverageResult r;
  // Too few words count as no text layer: the page is one unread region, without zones.
  if (layer.size() < kOcrFallbackThreshold) {
    r.mode = "coarse";
    r.free_text_region_count = 1;
    r.has_text_layer = false;
    return r;
  }
  const auto rows = cluster_rows(merge_split_emails(layer));
  std::vector<engine::CoverageZone> columns;
  for (auto& [label, zone] : find_unrecognised_name_columns(rows)) columns.push_back(zone);

  std::vector<std::vector<TextBlock>> prose;
  size_t multi = 0;
  for (const auto& row : rows) {
    if (segment_cells(row).size() == 1) {
      prose.push_back(row);
    } else {
      ++multi;
    }
  }
  // Set before the early return, so that a page without prose still reports its columns.
  r.unscanned_column_count = static_cast<int64_t>(columns.size());
  if (prose.empty()) {
    r.text_zones = columns;
    return r;
  }
  // The gap test below compares each row with the one before, so rows must run from top to bottom.
  std::stable_sort(prose.begin(), prose.end(), [](const auto& a, const auto& b) { return top_of(a) < top_of(b); });
  std::vector<std::vector<TextBlock>> regions;
  int64_t previous_bottom = 0;
  for (const auto& row : prose) {
    // The gap is measured against the height of the lower row's tallest word. At height 20 the
    // limit is 30: after a bottom of 100, a row at 130 joins the region and one at 131 opens a new
    // one. Overlapping rows give a negative gap and stay together.
    const bool apart = !regions.empty() && static_cast<double>(top_of(row) - previous_bottom) >
                                               kZoneGap * static_cast<double>(height_of(row));
    if (regions.empty() || apart) regions.emplace_back();
    regions.back().insert(regions.back().end(), row.begin(), row.end());
    previous_bottom = bottom_of(row);
  }
  for (const auto& region : regions) r.text_zones.push_back(zone_of(region));
  r.free_text_region_count = static_cast<int64_t>(regions.size());
  r.text_zones.insert(r.text_zones.end(), columns.begin(), columns.end());
  // With 10 rows, 4 of several cells are accepted and 5 make the page ragged.
  const bool ragged = static_cast<double>(multi) > kRaggedFraction * static_cast<double>(rows.size());
  // Prose and column zones count together against the cap, and a coarse result still carries them.
  r.mode = r.text_zones.size() > kCoarseZoneCap || ragged ? "coarse" : "fine";
  return r;
}

engine::CoverageResult compute_free_text_zones(const std::filesystem::path& pdf, int page_number, int dpi) {
  // A page whose file cannot be read has no coverage to report: the caller's
  // failure answer says so, rather than "no text layer".
  return coverage_of_words(text_layer_blocks_or_throw(pdf, page_number, dpi));
}

}  // namespace velloran::detector
