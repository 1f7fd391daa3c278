// Names, addresses and dates of birth found where the page's layout says
// what they are: table columns whose header names them, delimited lines
// ("name,dob,postcode" drawn without spaces) with such a header, and dates
// after a date-of-birth label on the same line. Prose is never scanned for
// names or addresses.
//
// Precision first: a column is taken only when its header, its neighbours
// and, for ambiguous headers, its contents agree. Every finding here is to
// be redacted. Pure functions over a page's words; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/regex.h"
#include "detector/text_block.h"
#include "engine/detectors.h"

namespace velloran::detector {

// Neighbouring words further apart than this x the larger height are in
// different cells.
inline constexpr double kCellGap = 1.2;
inline constexpr size_t kMinColumnRows = 2;
inline constexpr double kNameVote = 0.5;
inline constexpr size_t kMaxNameTokens = 5;
inline constexpr size_t kMaxNameChars = 60;
inline constexpr size_t kDobLabelWindow = 40;  // characters before a date

// The header and value patterns (case ignored; header patterns are tested
// against a cell's whole header text).
struct HeaderPatterns {
  static const Regex& strong_name();
  static const Regex& weak_name();
  static const Regex& strong_address();
  static const Regex& weak_address();
  static const Regex& denied();
  static const Regex& label_word();
  static const Regex& dob_label();
  static const Regex& date();
  static const Regex& uk_postcode();
};

struct Cell {
  std::vector<TextBlock> words;
  std::string text;  // the words joined by single spaces
  int64_t left = 0;
  int64_t right = 0;
};

// A row's words split where the gap exceeds kCellGap x the larger height.
std::vector<Cell> segment_cells(const std::vector<TextBlock>& row);

// Trimmed, stripped of ':' at both ends, trimmed again.
std::string header_text(const std::string& text);

// The header text fully matches `allow` and does not fully match the denied
// pattern. An empty header never matches.
bool matches_header(const std::string& text, const Regex& allow);

// At least two cells whose header text is a label ("Date signed" alone can be a value).
bool is_header_like(const std::vector<Cell>& cells);

bool looks_like_a_name(const std::string& text);
// At least two non-blank values, at least half of them name-shaped.
bool passes_name_vote(const std::vector<std::string>& values);

struct ColumnValue {
  std::string text;
  std::vector<TextBlock> words;  // for a delimited field: its proportional sub-word
};

// The values under one header cell: for each later row that is not
// header-like, its first cell overlapping the header's span, when it stays
// within the column's territory (between the neighbouring header cells).
std::vector<ColumnValue> collect_column(const std::vector<std::vector<Cell>>& rows, size_t header_row,
                                        const Cell& header, const std::vector<Cell>& header_cells);

// The values of the table columns under headers matching `allow` in the
// page's first header row, in column then row order. A column is kept with at
// least two values, one of them containing `anchor` when given, and passing
// the name vote when `vote` is set.
std::vector<ColumnValue> find_tabular_column(const std::vector<std::vector<TextBlock>>& rows, const Regex& allow,
                                             const Regex* anchor, bool vote);

// The page's delimiter: the first of ",", tab, ";", "|" found in at least two
// single-word rows, all with the same count of it.
std::optional<char> find_delimiter(const std::vector<std::vector<TextBlock>>& rows);

// Every single-word row holding the delimiter, split into fields; each field a
// sub-word with a proportional horizontal extent. Empty fields keep their
// place with empty text.
std::vector<std::vector<TextBlock>> field_rows(const std::vector<std::vector<TextBlock>>& rows, char delimiter);

// The delimited equivalent of find_tabular_column, by field number.
std::vector<ColumnValue> find_delimited_columns(const std::vector<std::vector<TextBlock>>& fields, const Regex& allow,
                                                const Regex* anchor, bool vote);

// Findings of kind "person_name" / "address" (classification "tabular") and
// "dob" ("tabular" / "labelled"), in the order of their passes, repeats dropped.
std::vector<engine::PiiMatch> find_names(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number);
std::vector<engine::PiiMatch> find_addresses(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number);
std::vector<engine::PiiMatch> find_dates_of_birth(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number);

// A postcode finding that is the tail of an address finding: its compact,
// upper-cased text occurs in the address's, and the boxes overlap on both axes.
bool postcode_inside_address(const engine::PiiMatch& postcode, const engine::PiiMatch& address);

}  // namespace velloran::detector
