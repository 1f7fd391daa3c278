// Comma-separated text as spreadsheet programs open it without asking: UTF-8
// with a byte-order mark, CRLF line ends, fields quoted only when they hold
// a comma, a quote or a line break (quotes doubled), and a field that starts
// like a formula (=, +, -, @, tab, CR) prefixed with ' so it reads as text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velloran::exporting {

class CsvText {
 public:
  CsvText();
  void add_row(const std::vector<std::string>& fields);
  void add_blank_row();
  const std::string& text() const { return text_; }
  // Writes the text to `path` whole or not at all: a reader never sees half
  // a list. Throws std::filesystem::filesystem_error or Error on failure.
  void write_atomically(const std::filesystem::path& path) const;

 private:
  std::string text_;
};

std::string csv_field(const std::string& value);

}  // namespace velloran::exporting
