#include "export/csv.h"

#include <string_view>

#include "common/files.h"

namespace velloran::exporting {

std::string csv_field(const std::string& raw) {
  // A spreadsheet runs a cell that starts like a formula; a file name must
  // never be run, so such a cell is shown as text.
  const bool formula = !raw.empty() && std::string_view("=+-@\t\r").find(raw.front()) != std::string_view::npos;
  const std::string value = formula ? "'" + raw : raw;
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

CsvText::CsvText() : text_("\xEF\xBB\xBF") {}

void CsvText::add_row(const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) text_ += ',';
    text_ += csv_field(fields[i]);
  }
  text_ += "\r\n";
}

void CsvText::add_blank_row() { text_ += "\r\n"; }

void CsvText::write_atomically(const std::filesystem::path& path) const { write_file_atomically(path, text_); }

}  // namespace velloran::exporting
