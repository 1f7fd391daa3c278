// What the Office text extractor reads out of a document, before it is
// written as Markdown or plain text: headings, paragraphs, list items,
// tables, images and code, in reading order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace velloran::ingestion::office {

// The extractor could not open or read a document. The message names the
// extractor, the file and the cause.
class OfficeExtractError : public Error {
 public:
  using Error::Error;
};

struct Block {
  enum class Kind { kHeading, kParagraph, kListItem, kTable, kImage };
  Kind kind = Kind::kParagraph;
  int level = 0;                               // headings: 1..3
  std::string text;                            // headings, paragraphs, list items; an image's alt text
  std::string target;                          // an image's target
  std::vector<std::vector<std::string>> rows;  // tables: row 0 is the header
  std::string marker;                          // a numbered list item's number as shown ("3.", "b)"); "" for a bullet
};

using Content = std::vector<Block>;

enum class ExtractMode { kMarkdown, kPlainText };

// Markdown: "#" headings, "- " items, pipe tables with a separator line (a
// "|" inside a cell written "\|", a line break "<br>"), images as
// ![alt](target). Blocks are separated by blank lines.
std::string to_markdown(const Content& content);
// Plain text: one line per paragraph or item, a table's cells separated by
// tabs, one row per line.
std::string to_plain_text(const Content& content);

// A spreadsheet number as the General format shows it: whole numbers in
// full, others to 15 significant digits (so 0.1 + 0.2 shows as 0.3); ""
// for infinities and NaN.
std::string general_number(double v);

// A table's cells after the markdown reader has split a row: "\|" back to
// "|", "<br>" back to a line break.
std::string unescape_cell(const std::string& cell);

// A sheet's printed header or footer code as words: the formatting codes
// taken out (&L, &C and &R part it; &P, &N, &D, &T, &F and &A are filled in
// when printed and read as "[page]", "[pages]" …), trimmed.
std::string printed_margin_text(std::string_view code);

}  // namespace velloran::ingestion::office
