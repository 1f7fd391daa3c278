// Delimited text: guessing its dialect from a sample, then reading it whole.
//
// The reader never fails: an unclosed quote runs to the end of the text, and
// every character of the input lands in some cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::ingestion {

struct CsvDialect {
  char delimiter = ',';
  char quote = '"';
  bool double_quote = true;         // "" inside a quoted field is one quote
  bool skip_initial_space = false;  // blanks after a delimiter are not part of the field
};

// The dialect a sample is written in, or nullopt when it cannot be told.
std::optional<CsvDialect> sniff_csv_dialect(std::string_view sample);

// The rows of `text`; quoted fields may span lines. A final line break adds
// no empty row.
std::vector<std::vector<std::string>> read_csv(std::string_view text, const CsvDialect& dialect);

}  // namespace velloran::ingestion
