/*
 * Checks how a single CSV field is escaped and how rows are joined into the text of a file.
 */
#include "export/csv.h"

#include <gtest/gtest.h>

namespace velloran::exporting {
namespace {

TEST(Csv, FieldsAreQuotedOnlyWhenNeededAndFormulasReadAsText) {
  // The apostrophe that turns a formula into text goes on before quoting, so it ends up inside the
  // quotes, as in the HYPERLINK row.
  const std::pair<std::string, std::string> cases[] = {
      {"letter.pdf", "letter.pdf"},
      {"a,b.pdf", "\"a,b.pdf\""},
      {"say \"hi\".pdf", "\"say \"\"hi\"\".pdf\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\").pdf", "\"'=HYPERLINK(\"\"http://x\"\").pdf\""},
      {"+44 call.pdf", "'+44 call.pdf"},
      {"-1.pdf", "'-1.pdf"},
      {"@SUM(A1).pdf", "'@SUM(A1).pdf"},
      {"\tname.pdf", "'\tname.pdf"},
      {"a=b.pdf", "a=b.pdf"},  // only the first character matters
      {"", ""},
  };
  for (const auto& [raw, written] : cases) EXPECT_EQ(csv_field(raw), written) << raw;
}

TEST(Csv, TheTextOpensInASpreadsheetAsWritten) {
  CsvText csv;
  csv.add_row({"File name", "Why"});
  csv.add_row({"=cmd.pdf", "x"});
  csv.add_blank_row();
  // The three leading bytes are the UTF-8 byte order mark; a blank row is a bare CRLF.
  EXPECT_EQ(csv.text(),
            "\xEF\xBB\xBF"
            "File name,Why\r\n'=cmd.pdf,x\r\n\r\n");
}

}  // namespace
}  // namespace velloran::exporting
