/*
 * Turns Markdown or plain text into a list of page flowables, and holds the Markdown clean-up and
 * table measuring that go with it. PageContentBuilder walks the lines with one index: a branch
 * recognises a construct, appends its flowables to out_ and moves the index past what it used, and
 * a line no branch claims becomes body text. Tables take a longer path: blank trailing rows and
 * blank columns go, then the rest is cut into column blocks by the text width. The result is moved
 * out of the builder, so office_page_content makes a new one for each call.
 */
#include "ingestion/office/office_layout.h"

#include <algorithm>
#include <cmath>

#include "common/regex.h"
#include "common/text.h"

namespace velloran::ingestion::office {

namespace {

using layout::Face;
using layout::Paragraph;
using layout::Style;

constexpr const char* kNbsp = "\u00A0";

// `subject` with every match of `re` replaced by what `with` makes of it.
template <class Fn>
std::string replace_all(const Regex& re, const std::string& subject, Fn with) {
  // Text between matches is copied unchanged, which relies on find_all giving matches in order and
  // without overlap.
  std::string out;
  size_t at = 0;
  for (const RegexMatch& m : re.find_all(subject)) {
    out.append(subject, at, m.start - at);
    out += with(subject, m);
    at = m.end;
  }
  out.append(subject, at, std::string::npos);
  return out;
}

std::string group(const std::string& subject, const RegexMatch& m, size_t i) {
  // Index 0 is the first capture, not the whole match; clean_markdown depends on that. A capture
  // that took no part starts at npos and gives an empty string.
  const auto [a, b] = m.groups[i];
  return a == std::string::npos ? "" : subject.substr(a, b - a);
}

// Replaces until nothing changes.
template <class Fn>
std::string replace_until_stable(const Regex& re, std::string s, Fn with) {
  // Removing one match can bring the characters of another together, hence the repeat. The cap
  // bounds the work.
  for (int round = 0; round < 64; ++round) {
    std::string next = replace_all(re, s, with);
    if (next == s) break;
    s = std::move(next);
  }
  return s;
}

// Cells of a pipe-table line: outer pipes removed, split at unescaped "|",
// each cell trimmed.
std::vector<std::string> split_cells(std::string_view line) {
  std::string_view t = trim(line);
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  // A last pipe with a backslash before it is cell text, not the border, so it stays.
  if (!t.empty() && t.back() == '|' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 0; i < t.size(); ++i) {
    // An escaped pipe keeps its backslash here and does not split: "| a \| b | c |" gives the two
    // cells "a \| b" and "c". table() unescapes the cells later.
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
      cell += "\\|";
      ++i;
    } else if (t[i] == '|') {
      cells.emplace_back(trim(cell));
      cell.clear();
    } else {
      cell.push_back(t[i]);
    }
  }
  cells.emplace_back(trim(cell));
  return cells;
}

bool is_separator(std::string_view line) {
  // Anchored at the start only: a pipe, then at least one space, dash, colon or pipe, then another
  // pipe. Text after that is not checked.
  static const Regex kSeparator(R"(^\|[ \-:|]+\|)");
  return kSeparator.search(line);
}

bool blank_text(const std::string& s) { return trim(s).empty(); }

std::string_view without_leading_spaces(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

layout::TableStyle office_table_style() { return layout::grid_table_style(7, 8.5, layout::rgb(0xcccccc), 0.25, 4, 3); }

Style caption_style() {
  Style s{Face::kSans, 7, 9, 4, 1};
  s.colour = layout::rgb(0x666666);
  return s;
}

class PageContentBuilder {
 public:
  PageContentBuilder(double text_width) : text_width_(text_width) {}

  OfficePageContent build(const std::string& text, ExtractMode mode) {
    std::vector<std::string> lines;
    size_t start = 0;
    // With <=, empty text still gives one empty line, and text ending in a newline gives an empty
    // last one; both are skipped as blank further on.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
    if (mode == ExtractMode::kPlainText) {
      for (const auto& l : lines) {
        if (!blank_text(l)) body(std::string(trim(l)));
      }
      // Leaves out_ moved from, so a builder serves one build() only.
      return std::move(out_);
    }
    size_t i = 0;
    while (i < lines.size()) {
      const std::string& line = lines[i];
      const std::string t(trim(line));
      if (t.empty()) {
        ++i;
        continue;
      }
      if (starts_with(t, "```")) {
        ++i;
        // A fence that is never closed runs to the end of the text. Code lines are not trimmed, so
        // their indentation reaches the page.
        while (i < lines.size() && !starts_with(trim(lines[i]), "```")) {
          const std::string& code = lines[i++];
          add(Paragraph{code.empty() ? std::string(kNbsp) : layout::escape_markup(code), office_code_style()});
        }
        ++i;  // the closing fence
        add(layout::Spacer{4});
        continue;
      }
      if (starts_with(t, "# ") || starts_with(t, "## ") || starts_with(t, "### ")) {
        // The position of the first space equals the number of "#" marks: "## Title" gives 2. Four
        // or more marks match no prefix above and fall through to body text.
        const int level = static_cast<int>(t.find(' '));
        add(Paragraph{layout::escape_markup(trim(t.substr(static_cast<size_t>(level) + 1))),
                      office_heading_style(level)});
        ++i;
        continue;
      }
      // A table needs its header line to begin with the pipe itself and a separator line right
      // below it; later rows may be indented with spaces. Reading resumes at i + 2 to step over
      // the separator.
      if (starts_with(line, "|") && i + 1 < lines.size() && is_separator(lines[i + 1])) {
        std::vector<std::vector<std::string>> rows{split_cells(line)};
        size_t j = i + 2;
        while (j < lines.size() && starts_with(without_leading_spaces(lines[j]), "|")) {
          rows.push_back(split_cells(lines[j++]));
        }
        table(std::move(rows));
        i = j;
        continue;
      }
      if (starts_with(t, "- ") || starts_with(t, "* ")) {
        while (i < lines.size()) {
          const std::string item(trim(lines[i]));
          if (!(starts_with(item, "- ") || starts_with(item, "* "))) break;
          // Items are trimmed first, so nested bullets all land on one level. Trimming also means
          // that "- " at the front has text after it.
          body("\u2022 " + item.substr(2));
          ++i;
        }
        add(layout::Spacer{4});
        continue;
      }
      // Counted for the caller, but still laid out as body text, so nothing is lost.
      if (starts_with(t, "|")) ++out_.orphaned_rows;
      body(t);
      ++i;
    }
    return std::move(out_);
  }

 private:
  void add(layout::Flowable f) { out_.flowables.push_back(std::move(f)); }
  void body(const std::string& text) { add(Paragraph{layout::escape_markup(text), office_body_style()}); }

  void table(std::vector<std::vector<std::string>> rows) {
    // Rows may differ in length; padding them to the widest lets the column loops below index any
    // row without a bounds check.
    size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    for (auto& r : rows) r.resize(columns);
    // Trailing rows with nothing in them go; the header always stays.
    size_t keep = rows.size();
    while (keep > 1 && std::all_of(rows[keep - 1].begin(), rows[keep - 1].end(), blank_text)) --keep;
    out_.trimmed_rows += static_cast<long long>(rows.size() - keep);
    rows.resize(keep);
    // Columns blank in every row, header included, go; column 1 always stays.
    std::vector<size_t> kept{0};
    for (size_t c = 1; c < columns; ++c) {
      if (std::any_of(rows.begin(), rows.end(), [c](const auto& r) { return !blank_text(r[c]); })) kept.push_back(c);
    }
    out_.trimmed_columns += static_cast<long long>(columns - kept.size());
    for (auto& r : rows) {
      std::vector<std::string> cells;
      cells.reserve(kept.size());
      for (size_t c : kept) cells.push_back(unescape_cell(r[c]));
      r = std::move(cells);
    }
    const size_t n = kept.size();
    // With a text width of 480 points, floor(480 / 110) gives 4 columns per block. Ten columns
    // then become the index blocks 0-3, then 0 with 4-6, then 0 with 7-9.
    const size_t per_block = std::max<size_t>(1, static_cast<size_t>(std::floor(text_width_ / kMinColumnWidth)));
    // Blocks: column 1 and the next per_block - 1 columns, then column 1
    // again with the next ones, so every block ties back to its row labels.
    std::vector<std::vector<size_t>> blocks;
    if (n <= per_block) {
      std::vector<size_t> all(n);
      for (size_t c = 0; c < n; ++c) all[c] = c;
      blocks.push_back(std::move(all));
    } else {
      size_t next = 1;
      while (next < n) {
        std::vector<size_t> block{0};
        for (size_t k = 0; k + 1 < per_block && next < n; ++k) block.push_back(next++);
        blocks.push_back(std::move(block));
      }
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
      if (b > 0) add(layout::PageBreak{});
      const auto& cols = blocks[b];
      if (blocks.size() > 1) {
        // Captions count from 1 over the columns kept after trimming, not the source columns. For
        // ten columns in blocks of four they read 1–4, then 1, 5–7, then 1, 8–10.
        const std::string caption =
            b == 0 ? "Columns 1\u2013" + std::to_string(cols.back() + 1) + " of " + std::to_string(n)
                   : "Columns 1, " + std::to_string(cols[1] + 1) + "\u2013" + std::to_string(cols.back() + 1) + " of " +
                         std::to_string(n);
        add(Paragraph{caption, caption_style()});
      }
      layout::Table t;
      t.style = office_table_style();
      t.rows_may_split = true;
      // The header counts towards the 8 rows.
      t.keep_together = rows.size() <= 8;
      t.space_after = 6;
      for (const auto& r : rows) {
        std::vector<std::string> cells;
        for (size_t c : cols) cells.push_back(r[c]);
        t.rows.push_back(std::move(cells));
      }
      add(std::move(t));
    }
  }

  // In points, the unit of kMinColumnWidth.
  double text_width_;
  OfficePageContent out_;
};

}  // namespace

Style office_body_style() { return Style{Face::kSans, 10, 13, 2, 2}; }

Style office_heading_style(int level) {
  // Anything below 1 is styled as level 1 and anything above 2 as level 3, so no level is
  // rejected.
  if (level <= 1) return Style{Face::kSansBold, 16, 20, 12, 6};
  if (level == 2) return Style{Face::kSansBold, 13, 16, 10, 4};
  return Style{Face::kSansBold, 11, 14, 8, 3};
}

Style office_code_style() {
  Style s{Face::kMono, 9, 11};
  s.left_indent = 12;
  s.colour = layout::rgb(0x444444);
  return s;
}

std::string clean_markdown(const std::string& markdown) {
  // Order matters for these three. A linked image such as "[![logo](a.png)](b)" must go first,
  // since replacing the inner image alone leaves brackets that kLink cannot match. Images must go
  // before links, or kLink would take the bracketed part and leave the "!" behind.
  static const Regex kLinkedImage(R"(\[!\[([^\]\n]*)\]\([^)\n]*\)\]\([^)\n]*\))");
  static const Regex kImage(R"(!\[([^\]\n]*)\]\([^)\n]*\))");
  static const Regex kLink(R"(\[([^\]\n]*)\]\([^)\n]*\))");
  // Two bold runs back to back, "**a****b**", meet in exactly four stars; dropping those joins
  // them as "**ab**", which kStrong can then match.
  static const Regex kFourStars(R"((?<!\*)\*\*\*\*(?!\*))");
  // The marked text may not begin or end with a space or contain a star, so the stars in "2 * 3 *
  // 4" are left alone.
  static const Regex kStrong(R"(\*\*([^*\s](?:[^*\n]*[^*\s])?)\*\*)");
  static const Regex kEmphasis(R"((?<!\*)\*([^*\s](?:[^*\n]*[^*\s])?)\*(?!\*))");
  auto image = [](const std::string& s, const RegexMatch& m) {
    const std::string alt(trim(group(s, m, 0)));
    return alt.empty() ? std::string("[image]") : "[image: " + alt + "]";
  };
  auto inner = [](const std::string& s, const RegexMatch& m) { return group(s, m, 0); };
  std::string out = replace_all(kLinkedImage, markdown, image);
  out = replace_all(kImage, out, image);
  out = replace_all(kLink, out, inner);
  out = replace_until_stable(kFourStars, out, [](const std::string&, const RegexMatch&) { return std::string(); });
  // Nested marks come off from the inside out: in "**bold *it* more**" the first round removes the
  // single stars, and only then can kStrong match in the second.
  for (int round = 0; round < 64; ++round) {
    std::string next = replace_all(kEmphasis, replace_all(kStrong, out, inner), inner);
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

size_t widest_pipe_table(const std::string& markdown) {
  size_t widest = 0;
  size_t start = 0;
  while (start < markdown.size()) {
    size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    const std::string_view line = trim(std::string_view(markdown).substr(start, end - start));
    // Any such line counts, separators and rows outside a table included. The size check keeps a
    // lone "|" from passing as both ends.
    if (line.size() >= 2 && line.front() == '|' && line.back() == '|')
      widest = std::max(widest, split_cells(line).size());
    start = end + 1;
  }
  return widest;
}

OfficePageContent office_page_content(const std::string& text, ExtractMode mode, double text_width) {
  return PageContentBuilder(text_width).build(text, mode);
}

}  // namespace velloran::ingestion::office
