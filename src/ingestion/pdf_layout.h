// The page-layout layer the converters draw re-typeset PDFs with: a flow of
// paragraphs, spacers, page breaks and tables poured onto fixed-size pages,
// each page closed with a footer. Drawn with Cairo's PDF surface and Pango
// so the text is real, extractable text in fonts whose widths match the
// standard PDF fonts (URW's Nimbus Sans for Helvetica, Nimbus Mono PS for
// Courier); glyphs missing from them fall back to DejaVu.
//
// Invariants the converters rely on:
// - no character leaves the page: lines wrap at word boundaries, and a word
//   too long for its line or cell is split between characters;
// - every word drawn is extractable as a word: spaces are drawn as glyphs,
//   so a text reader sees the gaps between words;
// - a paragraph or a table row that does not fit on the rest of a page
//   continues on the next one (a table row only when its table allows it;
//   otherwise a row taller than a page is a LayoutError and nothing is kept);
// - a table's header row is drawn again at the top of every page it spans.
// Cairo's PDF surface always writes its content streams deflated, as binary:
// nothing is ever ASCII85-encoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.h"

namespace velloran::ingestion::layout {

// The flow could not be laid out (for instance a table row that may not
// break and is taller than a page). Converters may retry another way.
class LayoutError : public Error {
 public:
  using Error::Error;
};

inline constexpr double kA4Width = 595.28;
inline constexpr double kA4Height = 841.89;

struct Colour {
  double r = 0, g = 0, b = 0;
};
// #rrggbb as a number: rgb(0x5a5a5a).
constexpr Colour rgb(uint32_t hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

enum class Face { kSans, kSansBold, kSansOblique, kMono };

struct Style {
  Face face = Face::kSans;
  double size = 10;     // points
  double leading = 13;  // baseline to baseline, points
  double space_before = 0;
  double space_after = 0;
  double left_indent = 0;
  Colour colour{};
  // A boxed paragraph: filled and outlined, its text inset by `padding`.
  std::optional<Colour> background;
  std::optional<Colour> border;
  double border_width = 0;
  double padding = 0;
};

// Text with markup: <b>…</b> for bold; &, < and > in the text itself must
// come through escape_markup.
struct Paragraph {
  std::string markup;
  Style style;
};

struct Spacer {
  double height = 0;
};

// Starts a new page unless the current one is still empty.
struct PageBreak {};

struct TableStyle {
  Style cell;    // body cells
  Style header;  // the first row
  Colour grid{};
  double grid_width = 0.25;
  Colour header_background{};
  double pad_left = 4, pad_right = 4, pad_top = 3, pad_bottom = 3;
};

// A grid table: body cells in sans-serif `size`/`leading`, the header row
// bold on light grey, every cell outlined in `grid` and padded by `pad_x`
// left and right and `pad_y` top and bottom.
TableStyle grid_table_style(double size, double leading, Colour grid, double grid_width, double pad_x, double pad_y);

// Columns of equal width over the text width; row 0 is the header. Cells are
// plain text (escaped here), "\n" breaking a line; short rows are padded.
struct Table {
  std::vector<std::vector<std::string>> rows;
  TableStyle style;
  bool rows_may_split = true;  // a row may continue on the next page
  bool keep_together = false;  // start on a new page rather than split, when it fits on one
  double space_after = 0;
};

using Flowable = std::variant<Paragraph, Spacer, PageBreak, Table>;

struct PageSetup {
  double width = kA4Width;
  double height = kA4Height;
  double margin = 43.2;  // on every side
  double text_width() const { return width - 2 * margin; }
  static PageSetup a4_portrait(double margin) { return {kA4Width, kA4Height, margin}; }
  static PageSetup a4_landscape(double margin) { return {kA4Height, kA4Width, margin}; }
};

struct Document {
  std::string title;  // the PDF's Title
  PageSetup page;
  // Drawn on every page at the left margin, 0.3 inch above the bottom edge,
  // with "page {n}" right-aligned; no footer at all when empty.
  std::string footer_left;
  std::vector<Flowable> content;
};

// Writes `doc` to `output` and answers the number of pages drawn (at least
// 1). LayoutError when the flow cannot be laid out, Error when the file
// cannot be written; either way no output is left behind.
int render_pdf(const Document& doc, const std::filesystem::path& output);

// `text` made safe inside a Paragraph's markup: &, <, > and " escaped, and
// characters a PDF cannot carry as text (control characters other than tab
// and line break, invalid UTF-8) replaced by U+FFFD.
std::string escape_markup(std::string_view text);

}  // namespace velloran::ingestion::layout
