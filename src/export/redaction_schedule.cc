/*
 * Turns a redaction schedule into two files with the same content, a CSV and an Excel workbook.
 * Both take their heading block, column titles and row fields from the same helpers, so a change
 * to one of those reaches both formats. The CSV is built as one text, while the workbook is put
 * together by hand as a small set of fixed XML parts plus one generated worksheet, zipped in
 * memory by zip_members. An empty schedule still gives the heading, a count of 0 and the column
 * titles.
 */
#include "export/redaction_schedule.h"

#include "common/files.h"
#include "common/text.h"
#include "export/csv.h"
#include "export/pack_zip.h"

namespace velloran::exporting {

namespace {

// The order here must match schedule_columns(), since titles and values are paired by position
// alone. The page must also stay second, because sheet_xml writes index 1 as a number.
std::vector<std::string> fields_of(const ScheduleRow& r) {
  return {r.document, std::to_string(r.page), r.category,   r.ground,
          r.reason,   r.decided_by,           r.decided_at, r.propagated ? "Yes" : "No"};
}

// Each inner vector is one row, a label and then its value. The count comes from the rows
// themselves, so it cannot disagree with the table below it.
std::vector<std::vector<std::string>> heading_rows(const Schedule& s) {
  return {{"Redaction schedule"},
          {"Matter", s.matter_name},
          {"Requester's reference", s.reference},
          {"Date", s.date},
          {"Redactions", std::to_string(s.rows.size())}};
}

// Text as XML character data: the specials escaped, and characters XML 1.0
// cannot hold (C0 controls other than tab and line ends) dropped.
std::string xml_text(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  // Bytes are compared as unsigned, so the bytes of a multi-byte UTF-8 character (0x80 and above)
  // pass the test; as negative signed values they would be dropped. Escaping comes last, on text
  // already filtered.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r') kept += ch;
  }
  return escape_xml(kept);
}

// Spreadsheet letters have no zero digit, so the count starts from index + 1 and 1 is taken off
// before each division. Index 0 gives "A" and 25 gives "Z"; index 26 starts at n = 27, yields "A",
// leaves n = 1, yields another "A", and so gives "AA".
std::string column_letters(size_t index) {
  std::string out;
  for (size_t n = index + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

// A text cell (inline, so no shared-strings part is needed) or, for
// `number`, a numeric one; style 1 is bold.
void add_cell(std::string& xml, size_t row, size_t column, const std::string& value, bool number, bool bold) {
  const std::string ref = column_letters(column) + std::to_string(row);
  const std::string style = bold ? " s=\"1\"" : "";
  // A numeric value goes in unescaped, so the caller must pass plain number text, as
  // std::to_string gives for the page.
  if (number) {
    xml += "<c r=\"" + ref + "\"" + style + "><v>" + value + "</v></c>";
  } else {
    xml += "<c r=\"" + ref + "\"" + style + " t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_text(value) +
           "</t></is></c>";
  }
}

std::string sheet_xml(const Schedule& s) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<cols><col min=\"1\" max=\"1\" width=\"36\" customWidth=\"1\"/><col min=\"2\" max=\"2\" width=\"8\" "
      "customWidth=\"1\"/><col min=\"3\" max=\"7\" width=\"26\" customWidth=\"1\"/><col min=\"8\" max=\"8\" "
      "width=\"12\" customWidth=\"1\"/></cols><sheetData>";
  // Row numbers start at 1, so the counter is raised before each row is written.
  size_t row = 0;
  for (const std::vector<std::string>& heading : heading_rows(s)) {
    ++row;
    xml += "<row r=\"" + std::to_string(row) + "\">";
    for (size_t c = 0; c < heading.size(); ++c) add_cell(xml, row, c, heading[c], false, c == 0);
    xml += "</row>";
  }
  // The blank row gets no element, only a skipped number: five heading rows put the column titles
  // in row 7 and the first redaction in row 8.
  ++row;  // a blank row between the heading and the table
  ++row;
  xml += "<row r=\"" + std::to_string(row) + "\">";
  const std::vector<std::string>& columns = schedule_columns();
  for (size_t c = 0; c < columns.size(); ++c) add_cell(xml, row, c, columns[c], false, true);
  xml += "</row>";
  for (const ScheduleRow& r : s.rows) {
    ++row;
    xml += "<row r=\"" + std::to_string(row) + "\">";
    const std::vector<std::string> fields = fields_of(r);
    // Index 1 is the page, the one numeric column, so its first value lands in cell B8 as a
    // number.
    for (size_t c = 0; c < fields.size(); ++c) add_cell(xml, row, c, fields[c], c == 1, false);
    xml += "</row>";
  }
  xml += "</sheetData></worksheet>";
  return xml;
}

// Each part under xl/ has its own override, as the default for "xml" is only the generic type. A
// part added to the zip needs an entry here too.
constexpr const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "</Types>";

constexpr const char* kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

// The sheet's r:id is looked up in kWorkbookRels, not in kPackageRels, though both use "rId1".
constexpr const char* kWorkbook =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"Redactions\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";

// Targets are relative to xl/, the workbook's folder, and must match the member names in
// write_schedule_xlsx.
constexpr const char* kWorkbookRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

// The least a styles part holds (two fills are required), with a bold font as style 1.
constexpr const char* kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

}  // namespace

// Built once on first use, so the returned reference stays valid for later callers.
const std::vector<std::string>& schedule_columns() {
  static const std::vector<std::string> columns = {
      "Document",          "Page",       "Category",   "Ground / exemption",
      "Operator's reason", "Decided by", "Decided at", "Propagated"};
  return columns;
}

std::string schedule_csv(const Schedule& s) {
  CsvText csv;
  for (const std::vector<std::string>& heading : heading_rows(s)) csv.add_row(heading);
  csv.add_blank_row();
  csv.add_row(schedule_columns());
  for (const ScheduleRow& r : s.rows) csv.add_row(fields_of(r));
  return csv.text();
}

void write_schedule_csv(const Schedule& s, const std::filesystem::path& path) {
  write_file_atomically(path, schedule_csv(s));
}

// The member names must agree with the paths in the content types and relationships. zip_members
// reads the bytes in place, and the temporary list lives until that call has returned.
void write_schedule_xlsx(const Schedule& s, const std::filesystem::path& path) {
  zip_members({{"[Content_Types].xml", kContentTypes},
               {"_rels/.rels", kPackageRels},
               {"xl/workbook.xml", kWorkbook},
               {"xl/_rels/workbook.xml.rels", kWorkbookRels},
               {"xl/styles.xml", kStyles},
               {"xl/worksheets/sheet1.xml", sheet_xml(s)}},
              path);
}

// An existing folder is accepted. The CSV is written first, so an Error from the workbook arrives
// after the CSV is done.
std::pair<std::filesystem::path, std::filesystem::path> write_redaction_schedule(const Schedule& schedule,
                                                                                 const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path csv = folder / kScheduleCsvName, xlsx = folder / kScheduleXlsxName;
  write_schedule_csv(schedule, csv);
  write_schedule_xlsx(schedule, xlsx);
  return {csv, xlsx};
}

}  // namespace velloran::exporting
