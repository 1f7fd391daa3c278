/*
 * Lays a Document's flow onto PDF pages in one pass from top to bottom. render_pdf sets up the
 * Cairo surface and Pango context and lends them to a Composer, whose place() overloads share a
 * cursor, a flag for whether the page has content, and a page count. Text is wrapped by TextBlock
 * before it is drawn, so the Composer can count the lines that fit and split between them. Once a
 * page is closed and its footer drawn, nothing can be added to it. Failures leave the Composer as
 * exceptions, and render_pdf releases the Cairo objects and deletes the output before throwing
 * again.
 */
#include "ingestion/pdf_layout.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/regex.h"
#include "common/text.h"

namespace velloran::ingestion::layout {

namespace fs = std::filesystem;

namespace {

constexpr double kFooterFromBottom = 21.6;  // 0.3 inch
constexpr double kFooterSize = 7;
constexpr Colour kFooterColour = rgb(0x888888);
constexpr const char* kNbsp = "\u00A0";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
// A PangoLayout is a GObject, released through an untyped pointer, so its Deleter is instantiated
// on void; the other two types have free functions of their own.
void unref_object(void* p) { g_object_unref(p); }
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<void, unref_object>>;
using FontPtr = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using AttrsPtr = std::unique_ptr<PangoAttrList, Deleter<PangoAttrList, pango_attr_list_unref>>;

// The caller owns the result, which is why callers wrap it in FontPtr; a layout keeps its own
// copy.
PangoFontDescription* new_font(Face face, double size) {
  PangoFontDescription* f = pango_font_description_new();
  pango_font_description_set_family(f, face == Face::kMono ? "Nimbus Mono PS" : "Nimbus Sans");
  pango_font_description_set_weight(f, face == Face::kSansBold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(f, face == Face::kSansOblique ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
  // Absolute size: device units are points on a PDF surface, whatever the
  // context's resolution.
  pango_font_description_set_absolute_size(f, size * PANGO_SCALE);
  return f;
}

// The baseline of a line within its leading box: the em box centred in the
// leading, the baseline 80% down the em.
double baseline_offset(const Style& s) { return (s.leading - s.size) / 2 + 0.8 * s.size; }

// One text block laid out at a fixed width, read as lines.
class TextBlock {
 public:
  TextBlock(PangoContext* ctx, const Style& style, double width, std::string_view text, bool is_markup)
      : style_(style), layout_(pango_layout_new(ctx)) {
    FontPtr font(new_font(style.face, style.size));
    pango_layout_set_font_description(layout_.get(), font.get());
    // Pango takes a negative width to mean no wrapping at all, so a column squeezed to nothing by
    // indents or padding is held at 1 point and still wraps.
    pango_layout_set_width(layout_.get(), static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
    if (is_markup) {
      PangoAttrList* attrs = nullptr;
      char* plain = nullptr;
      GError* err = nullptr;
      if (!pango_parse_markup(text.data(), static_cast<int>(text.size()), 0, &attrs, &plain, nullptr, &err)) {
        std::string why = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        throw LayoutError("Paragraph markup could not be read: " + why);
      }
      // The parser hands over one reference to the attribute list and the layout takes another, so
      // ours is dropped on leaving this branch.
      AttrsPtr owned(attrs);
      pango_layout_set_text(layout_.get(), plain, -1);
      pango_layout_set_attributes(layout_.get(), attrs);
      g_free(plain);
    } else {
      pango_layout_set_text(layout_.get(), text.data(), static_cast<int>(text.size()));
    }
    // Must come before the line count: forbidding breaks inside addresses can change where the
    // lines wrap.
    keep_addresses_whole(width);
    lines_ = pango_layout_get_line_count(layout_.get());
  }

  int lines() const { return lines_; }
  // Counts the style's leading rather than Pango's own line metrics, matching the spacing draw()
  // uses: 3 lines at 13 points are 39.
  double height(int count) const { return count * style_.leading; }

  // E-mail and web addresses are never broken across lines at their
  // hyphens, dots or slashes: a reader (and the detectors) would read two
  // words. One too wide for a line is left to break where it must.
  void keep_addresses_whole(double width) {
    // The first alternative matches e-mail addresses, the second web addresses; its last character
    // class keeps a sentence's closing punctuation out of the match.
    static const Regex address(
        "[A-Za-z0-9._%+\\-]+@[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)+|(?:https?://|www\\.)[^\\s<>\"]+[^\\s<>\".,;:!?)]");
    const char* plain = pango_layout_get_text(layout_.get());
    const std::string_view all(plain);
    PangoAttrList* list = nullptr;
    for (const RegexMatch& m : address.find_all(all)) {
      // The probe has no width set, so it measures the address on a single unwrapped line.
      LayoutPtr probe(pango_layout_new(pango_layout_get_context(layout_.get())));
      FontPtr font(new_font(style_.face, style_.size));
      pango_layout_set_font_description(probe.get(), font.get());
      pango_layout_set_text(probe.get(), plain + m.start, static_cast<int>(m.end - m.start));
      int w = 0, h = 0;
      pango_layout_get_size(probe.get(), &w, &h);
      // In a cell 100 points wide, an address of 96 points stays breakable, while one of 90 is
      // kept whole.
      if (static_cast<double>(w) / PANGO_SCALE > width * 0.95) continue;
      if (!list) {
        // The layout owns the list it returns, so additions go into a copy that also carries over
        // the bold runs from the markup.
        PangoAttrList* current = pango_layout_get_attributes(layout_.get());
        list = current ? pango_attr_list_copy(current) : pango_attr_list_new();
      }
      PangoAttribute* whole = pango_attr_allow_breaks_new(FALSE);
      // Attribute ranges are byte offsets into the layout's plain text, so the search runs on that
      // text and not on the markup it came from.
      whole->start_index = static_cast<guint>(m.start);
      whole->end_index = static_cast<guint>(m.end);
      pango_attr_list_insert(list, whole);
    }
    if (list) {
      pango_layout_set_attributes(layout_.get(), list);
      pango_attr_list_unref(list);
    }
  }
  const Style& style() const { return style_; }

  // Draws lines [from, to) with the first one's leading box at `top`.
  void draw(cairo_t* cr, double x, double top, int from, int to) const {
    cairo_set_source_rgb(cr, style_.colour.r, style_.colour.g, style_.colour.b);
    for (int i = from; i < to; ++i) {
      // Pango draws a line from its baseline. With size 10 and leading 13 that is 1.5 + 8 = 9.5
      // points below the top of the line's box.
      cairo_move_to(cr, x, top + (i - from) * style_.leading + baseline_offset(style_));
      pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout_.get(), i));
    }
  }

  // The width of the widest line after wrapping, in points; the footer uses it to right-align the
  // page number.
  double natural_width() const {
    int w = 0, h = 0;
    pango_layout_get_size(layout_.get(), &w, &h);
    return static_cast<double>(w) / PANGO_SCALE;
  }

 private:
  Style style_;
  LayoutPtr layout_;
  int lines_ = 0;
};

void stroke_rect(cairo_t* cr, double x, double y, double w, double h, const Colour& c, double width) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_set_line_width(cr, width);
  cairo_rectangle(cr, x, y, w, h);
  cairo_stroke(cr);
}

void fill_rect(cairo_t* cr, double x, double y, double w, double h, const Colour& c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

// Pours the flow onto pages. `y_` is the top of the free space on the
// current page; `drawn_` says whether anything is on it yet.
class Composer {
 public:
  // The drawing context, Pango context and document are borrowed and must outlive the Composer.
  Composer(cairo_t* cr, PangoContext* ctx, const Document& doc) : cr_(cr), ctx_(ctx), doc_(doc), y_(top()) {}

  int run() {
    for (const Flowable& f : doc_.content) {
      std::visit([this](const auto& item) { place(item); }, f);
    }
    // Closes the last page whatever it holds, so an empty flow still gives one page.
    end_page();
    return pages_;
  }

 private:
  double top() const { return doc_.page.margin; }
  double bottom() const { return doc_.page.height - doc_.page.margin; }
  double left() const { return doc_.page.margin; }
  double width() const { return doc_.page.text_width(); }
  double free_space() const { return bottom() - y_; }

  void end_page() {
    // Counted before the footer is drawn, because the footer prints this number.
    ++pages_;
    draw_footer();
    cairo_show_page(cr_);
    y_ = top();
    drawn_ = false;
  }

  void new_page() { end_page(); }
  void draw_footer() {
    if (doc_.footer_left.empty()) return;
    Style s;
    s.size = kFooterSize;
    s.leading = kFooterSize;
    s.colour = kFooterColour;
    const std::string page_label = "page " + std::to_string(pages_);
    TextBlock right(ctx_, s, width(), page_label, false);
    const double right_width = right.natural_width();
    // The name may be long; it yields to the page number, never overlaps it.
    TextBlock left_text(ctx_, s, width(), doc_.footer_left, false);
    const double baseline = doc_.page.height - kFooterFromBottom;
    const double box_top = baseline - baseline_offset(s);
    cairo_save(cr_);
    // The clip ends 12 points short of the page number. It is three times the font size high, so
    // only the width cuts the name.
    cairo_rectangle(cr_, left(), box_top - s.size, std::max(0.0, width() - right_width - 12), s.size * 3);
    cairo_clip(cr_);
    // Only the first line is drawn; a name that wraps loses the rest.
    left_text.draw(cr_, left(), box_top, 0, 1);
    cairo_restore(cr_);
    right.draw(cr_, left() + width() - right_width, box_top, 0, 1);
  }

  void place(const Spacer& s) {
    // A spacer that reaches the bottom is used up by the page turn and its remainder is not
    // carried over. On an empty page it is dropped.
    if (s.height >= free_space()) {
      if (drawn_) new_page();
      return;
    }
    // `drawn_` stays false, so a page holding only spacers still counts as empty for a page break.
    y_ += s.height;
  }

  void place(const PageBreak&) {
    if (drawn_) new_page();
  }

  void place(const Paragraph& p) {
    const Style& s = p.style;
    const double inset = s.padding;
    const double x = left() + s.left_indent + inset;
    TextBlock block(ctx_, s, width() - s.left_indent - 2 * inset, p.markup, true);
    // At the top of a page the space before is dropped, so the text starts at the margin.
    if (drawn_) y_ += s.space_before;
    int from = 0;
    while (from < block.lines()) {
      // With 100 points free, padding 5 and leading 13, 90 / 13 gives 6 lines. The tiny addend
      // keeps rounding error from losing a line that fits exactly.
      int fit = static_cast<int>(std::floor((free_space() - 2 * inset + 1e-6) / s.leading));
      if (fit < 1) {
        if (!drawn_)
          fit = 1;  // a line taller than a whole page: draw it anyway, clipped by the page
        else {
          new_page();
          continue;
        }
      }
      const int to = std::min(block.lines(), from + fit);
      // Padding is counted for each piece, so a boxed paragraph split over two pages gets a
      // complete box on both.
      const double h = block.height(to - from) + 2 * inset;
      const double box_x = left() + s.left_indent;
      const double box_w = width() - s.left_indent;
      if (s.background) fill_rect(cr_, box_x, y_, box_w, h, *s.background);
      if (s.border && s.border_width > 0) stroke_rect(cr_, box_x, y_, box_w, h, *s.border, s.border_width);
      block.draw(cr_, x, y_ + inset, from, to);
      y_ += h;
      drawn_ = true;
      from = to;
      if (from < block.lines()) new_page();
    }
    // This may move the cursor past the bottom margin; the next item then finds no room and turns
    // the page.
    y_ += s.space_after;
  }

  // One table row laid out: a text block per cell.
  struct Row {
    std::vector<std::unique_ptr<TextBlock>> cells;
    const Style* style = nullptr;
    bool header = false;
    int max_lines() const {
      int n = 0;
      for (const auto& c : cells) n = std::max(n, c->lines());
      return n;
    }
  };

  // Cells are laid out as plain text, not markup. Of the cell's Style only face, size, leading and
  // colour take effect; its indent, padding, border and spacing are not read.
  Row lay_row(const Table& t, const std::vector<std::string>& cells, size_t columns, bool header) {
    const TableStyle& ts = t.style;
    const double column_width = width() / static_cast<double>(columns);
    Row row;
    row.style = header ? &ts.header : &ts.cell;
    row.header = header;
    for (size_t i = 0; i < columns; ++i) {
      const std::string text = i < cells.size() && !cells[i].empty() ? cells[i] : std::string(kNbsp);
      row.cells.push_back(
          std::make_unique<TextBlock>(ctx_, *row.style, column_width - ts.pad_left - ts.pad_right, text, false));
    }
    return row;
  }

  double row_height(const TableStyle& ts, const Row& r, int lines) const {
    return ts.pad_top + ts.pad_bottom + lines * r.style->leading;
  }

  // Draws lines [from, from + count) of every cell of `r` at the cursor.
  void draw_row(const TableStyle& ts, const Row& r, int from, int count) {
    const double column_width = width() / static_cast<double>(r.cells.size());
    const double h = row_height(ts, r, count);
    if (r.header) fill_rect(cr_, left(), y_, width(), h, ts.header_background);
    for (size_t i = 0; i < r.cells.size(); ++i) {
      const double x = left() + i * column_width;
      const TextBlock& cell = *r.cells[i];
      const int to = std::min(cell.lines(), from + count);
      if (to > from) cell.draw(cr_, x + ts.pad_left, y_ + ts.pad_top, from, to);
      stroke_rect(cr_, x, y_, column_width, h, ts.grid, ts.grid_width);
    }
    y_ += h;
    drawn_ = true;
  }

  void place(const Table& t) {
    if (t.rows.empty()) return;
    size_t columns = 1;
    // The widest row sets the column count, so a long body row also narrows the header's columns.
    for (const auto& r : t.rows) columns = std::max(columns, r.size());
    const TableStyle& ts = t.style;
    Row header = lay_row(t, t.rows[0], columns, true);
    const double frame = bottom() - top();
    // On default A4 portrait the frame is 841.89 - 86.4 = 755.49 points, so a header of up to
    // about 251.8 points is repeated.
    const double header_h = row_height(ts, header, header.max_lines());
    // A header that would crowd every page is drawn once, as a plain row.
    const bool repeat_header = header_h <= frame / 3;

    std::vector<Row> body;
    body.reserve(t.rows.size() - 1);
    double total = header_h;
    for (size_t i = 1; i < t.rows.size(); ++i) {
      body.push_back(lay_row(t, t.rows[i], columns, false));
      total += row_height(ts, body.back(), body.back().max_lines());
    }
    // A table taller than a whole page would be split anyway, so it starts where it is instead of
    // leaving a gap.
    if (t.keep_together && drawn_ && total <= frame && total > free_space()) new_page();

    // On a new page the header comes first again (when it repeats).
    auto next_page = [&](bool is_header) {
      new_page();
      // The header is not repeated above itself when it is the row being moved or split. Drawing
      // it sets `drawn_`, so place_row needs its own flag for a fresh page.
      if (repeat_header && !is_header) draw_row(ts, header, 0, header.max_lines());
    };
    auto place_row = [&](const Row& r, bool is_header) {
      const int lines = r.max_lines();
      const double h = row_height(ts, r, lines);
      if (h <= free_space() + 1e-6) {
        draw_row(ts, r, 0, lines);
        return;
      }
      if (!t.rows_may_split) {
        // The room on a new page is the frame less any repeated header: with a 19-point header on
        // default A4 portrait, 736.49 points.
        if (h > frame - (repeat_header && !is_header ? header_h : 0) + 1e-6) {
          throw LayoutError("A table row is taller than a page (" + std::to_string(static_cast<int>(h)) +
                            " points) and may not break across pages.");
        }
        next_page(is_header);
        draw_row(ts, r, 0, lines);
        return;
      }
      int from = 0;
      bool just_turned = false;
      while (from < lines) {
        // With 50 points free, 3 points of padding above and below and leading 13, 44 / 13 gives 3
        // lines.
        const int fit =
            static_cast<int>(std::floor((free_space() - ts.pad_top - ts.pad_bottom + 1e-6) / r.style->leading));
        if (fit < 1) {
          // Turning again would give the same room, so without this check the loop would not end.
          if (just_turned) throw LayoutError("A table row's line is taller than a page.");
          next_page(is_header);
          just_turned = true;
          continue;
        }
        const int count = std::min(fit, lines - from);
        draw_row(ts, r, from, count);
        from += count;
        just_turned = false;
        if (from < lines) {
          next_page(is_header);
          just_turned = true;
        }
      }
    };

    place_row(header, true);
    for (const Row& r : body) place_row(r, false);
    y_ += t.space_after;
  }

  cairo_t* cr_;
  PangoContext* ctx_;
  const Document& doc_;
  double y_ = 0;
  bool drawn_ = false;
  int pages_ = 0;
};

}  // namespace

std::string escape_markup(std::string_view text) {
  // Characters markup cannot carry become U+FFFD; the rest is escaped as XML.
  std::u32string chars = utf8_decode(text);
  // Replacement comes before escaping, so the parser does not meet a character it would reject. A
  // carriage return is replaced too: only tab and line feed survive among the control characters
  // below 0x20.
  for (char32_t& c : chars) {
    const bool invalid =
        (c >= 0xDC80 && c <= 0xDCFF) || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c == 0xFFFE || c == 0xFFFF;
    if (invalid) c = 0xFFFD;
  }
  return escape_xml(utf8_encode(chars));
}

TableStyle grid_table_style(double size, double leading, Colour grid, double grid_width, double pad_x, double pad_y) {
  TableStyle t;
  // Fields not given here keep the Style defaults, so the text of both rows is black.
  t.cell = Style{Face::kSans, size, leading};
  t.header = Style{Face::kSansBold, size, leading};
  t.grid = grid;
  t.grid_width = grid_width;
  t.header_background = rgb(0xeeeeee);
  t.pad_left = t.pad_right = pad_x;
  t.pad_top = t.pad_bottom = pad_y;
  return t;
}

int render_pdf(const Document& doc, const fs::path& output) {
  cairo_surface_t* surface = cairo_pdf_surface_create(output.c_str(), doc.page.width, doc.page.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw Error("Could not write " + output.filename().string() + ": " +
                cairo_status_to_string(cairo_surface_status(surface)));
  }
  if (!doc.title.empty()) {
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, escape_markup(doc.title).c_str());
  }
  cairo_t* cr = cairo_create(surface);
  PangoContext* ctx = pango_cairo_create_context(cr);
  cairo_font_options_t* options = cairo_font_options_create();
  // Hinting and rounding to whole units would shift glyph widths; with both off, text is measured
  // and drawn at fractional positions.
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(ctx, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(ctx, FALSE);

  int pages = 0;
  std::string failure;
  bool layout_failure = false;
  // Exceptions are held as text until the Cairo and Pango objects are released; LayoutError is
  // caught apart so its type survives and callers can retry another way.
  try {
    Composer composer(cr, ctx, doc);
    pages = composer.run();
  } catch (const LayoutError& e) {
    failure = e.what();
    layout_failure = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  g_object_unref(ctx);
  cairo_destroy(cr);
  // Finishing writes out what is still pending, so the status is read after it, and before the
  // surface is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (failure.empty() && status != CAIRO_STATUS_SUCCESS) {
    failure = "Could not write " + output.filename().string() + ": " + cairo_status_to_string(status);
  }
  if (!failure.empty()) {
    // The error code overload keeps a failed delete from replacing the failure being reported.
    std::error_code ec;
    fs::remove(output, ec);
    if (layout_failure) throw LayoutError(failure);
    throw Error(failure);
  }
  return pages;
}

}  // namespace velloran::ingestion::layout
