// Names, addresses and dates of birth found where the page's layout says
// what they are: table columns whose header names them, delimited lines
// ("name,dob,postcode" drawn without spaces) with such a header, and dates
// after a date-of-birth label on the same line. Prose is never scanned for
// names or addresses.
//
// Precision first: a column is taken only when its header, its neighbours
// and its contents agree, and it ends with its table — a column read on to
// the foot of the page takes the labels, headings and prose below the table
// for values. Every finding here is to be redacted. Pure functions over a
// page's words; thread-safe.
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
inline constexpr size_t kDobLabelWindow = 40;       // characters before a date
inline constexpr size_t kMaxAddressLabelWords = 3;  // "Correspondence address:", "Address line 1:"
// A table's first row lies within this x the taller line's height of its
// header; each later row within kRowPitchReach x the largest row pitch the
// table has shown so far.
inline constexpr double kFirstRowReach = 3.0;
inline constexpr double kRowPitchReach = 1.6;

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
  bool label = false;  // its header text is a label ("Date of birth", "Ref"), judged once
};

// A row's words split where the gap exceeds kCellGap x the larger height.
std::vector<Cell> segment_cells(const std::vector<TextBlock>& row);

// A page's rows split into cells, once for every table pass of the page.
using PageCells = std::vector<std::vector<Cell>>;
PageCells page_cells(const std::vector<std::vector<TextBlock>>& rows);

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

// Stricter than the name shape, for every value a name column yields: no
// label (no colon), no digits, one to five words, each word of two letters
// or more capitalised unless it is a particle ("van", "de"), and not made
// only of non-name words ("Details", "Human Resources", "Daughter").
// Commas and brackets may stand in a name ("Smith, Anne", "Jo (Chair)").
bool reads_as_a_name(const std::string& text);

// A row that opens with a form's label: its first word or first cell ends
// with a colon ("Mobile: 07911 123456", "Signature:").
bool is_label_row(const std::vector<Cell>& cells);

// One past the last row of the table whose header is `header_row`. The table
// ends before the first row that lies further below the one above than the
// table's rows do, that opens with a form label, that is a header-like row
// other than a repeat of the table's own header, or whose cells do not line
// up with the header's columns (a lone cell, or most of the row's cells,
// reaching across a column edge: prose, a heading, another table).
size_t table_end(const std::vector<std::vector<Cell>>& rows, size_t header_row);

struct ColumnValue {
  std::string text;
  std::vector<TextBlock> words;  // for a delimited field: its proportional sub-word
};

// The values under one header cell: for each row of the table (below the
// header, before `end`) that is not header-like, its first cell overlapping
// the header's span, when it stays within the column's territory (between
// the neighbouring header cells).
std::vector<ColumnValue> collect_column(const std::vector<std::vector<Cell>>& rows, size_t header_row, size_t end,
                                        const Cell& header, const std::vector<Cell>& header_cells);

// What a column's values must show to be kept.
enum class ColumnTest {
  kAny,        // strong address headers: every value
  kAnchor,     // weak address headers: two values or more, one holding a postcode
  kName,       // strong name headers: the values that read as names, when at least half do
  kVotedName,  // weak name headers: the name vote, then the values that read as names
};

// The values of the columns under headers matching `allow`, in every table
// of the page (a header row that is not a form's label line, and the rows up
// to its table's end), in table, column, then row order.
std::vector<ColumnValue> find_tabular_column(const PageCells& cells, const Regex& allow, ColumnTest test);
std::vector<ColumnValue> find_tabular_column(const std::vector<std::vector<TextBlock>>& rows, const Regex& allow,
                                             ColumnTest test);

// The page's delimiter: the first of ",", tab, ";", "|" found in at least two
// single-word rows, all with the same count of it.
std::optional<char> find_delimiter(const std::vector<std::vector<TextBlock>>& rows);

// Every single-word row holding the delimiter, split into fields; each field a
// sub-word with a proportional horizontal extent. Empty fields keep their
// place with empty text.
std::vector<std::vector<TextBlock>> field_rows(const std::vector<std::vector<TextBlock>>& rows, char delimiter);

// The delimited equivalent of find_tabular_column, by field number (one
// header row: delimited lines are one table).
std::vector<ColumnValue> find_delimited_columns(const std::vector<std::vector<TextBlock>>& fields, const Regex& allow,
                                                ColumnTest test);

// A form's labelled address: a row opening with an address label of one to
// three words ending with a colon ("Home address:", "Address:") whose value,
// the rest of the row, holds a UK postcode ("see overleaf" is no address).
std::vector<ColumnValue> find_labelled_addresses(const std::vector<std::vector<TextBlock>>& rows);

// Findings of kind "person_name" / "address" (classification "tabular";
// a form's labelled address "labelled") and
// "dob" ("tabular" / "labelled"), in the order of their passes, repeats dropped.
// `cells`: the rows' page_cells when the caller has them (else made here).
std::vector<engine::PiiMatch> find_names(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number,
                                         const PageCells* cells = nullptr);
std::vector<engine::PiiMatch> find_addresses(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number,
                                             const PageCells* cells = nullptr);
std::vector<engine::PiiMatch> find_dates_of_birth(const std::vector<std::vector<TextBlock>>& rows, int64_t page_number,
                                                  const PageCells* cells = nullptr);

// A postcode finding that is the tail of an address finding: its compact,
// upper-cased text occurs in the address's, and the boxes overlap on both axes.
bool postcode_inside_address(const engine::PiiMatch& postcode, const engine::PiiMatch& address);

}  // namespace velloran::detector
