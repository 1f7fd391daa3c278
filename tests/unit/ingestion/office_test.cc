/*
 * Tests the conversion of Office files to PDF, mostly from end to end: a test writes a small file
 * into a temporary directory, converts it and reads the words back out of the PDF. Others call an
 * inner stage directly, such as markdown cleanup, table layout, text extraction or the size
 * limits, where the exact text or structure matters. Warnings are compared as whole lists in many
 * tests, so an extra one fails as surely as a missing one. Broken, locked and oversized input must
 * end in an error whose wording the tests check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "engine/document_text.h"
#include "engine/pdf_render.h"
#include "fixtures/compound_fixtures.h"
#include "fixtures/office_fixtures.h"
#include "fixtures/pdf_fixtures.h"
#include "ingestion/conversion.h"
#include "ingestion/office/office_layout.h"
#include "ingestion/office_converter.h"
#include "ingestion/source_limits.h"
#include "parsers/office/office_extractor.h"
#include "parsers/office/ooxml_crypto.h"
#include "parsers/office/zip_package.h"
#include "pdf_words.h"
#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;
using velloran::testing::missing_words;

// Joins severity and text into one string, so that a single comparison covers both, and the order
// of the warnings too.
std::vector<std::string> messages(const std::vector<ConversionWarning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.severity + ": " + w.message);
  return out;
}

// An asterisk is dropped only as part of a pair that hugs its text on one line: "5 * 3 = 15", "**
// spaced **" and a pair broken by a newline stay as they are. Links keep their label and lose
// their address, and an image without a label becomes "[image]".
TEST(MarkdownCleanup, RemovesMarksButKeepsTheWords) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"**Name: A. Person**", "Name: A. Person"},
      {"5 * 3 = 15", "5 * 3 = 15"},
      {"*a* and **b** and ***c***", "a and b and c"},
      {"before****after", "beforeafter"},
      {"** spaced **", "** spaced **"},
      {"![ Chart ](media/image1.png) and [![](a.png)](http://x)", "[image: Chart] and [image]"},
      {"see [the policy](https://example.org/p) now", "see the policy now"},
      {"**bold\nbroken**", "**bold\nbroken**"},
  };
  for (const auto& c : cases) EXPECT_EQ(office::clean_markdown(c.in), c.out) << c.in;
}

// Builds a header row, a separator row, `rows` rows of distinct values such as r0c1, then
// `blank_rows` rows with the same number of cells but nothing in them.
std::string pipe_table(size_t columns, size_t rows, size_t blank_rows) {
  std::string md = "|";
  for (size_t c = 0; c < columns; ++c) md += " H" + std::to_string(c + 1) + " |";
  md += "\n|";
  for (size_t c = 0; c < columns; ++c) md += " --- |";
  md += "\n";
  for (size_t r = 0; r < rows + blank_rows; ++r) {
    md += "|";
    for (size_t c = 0; c < columns; ++c)
      md += r < rows ? " r" + std::to_string(r) + "c" + std::to_string(c + 1) + " |" : "  |";
    md += "\n";
  }
  return md;
}

// Captions are recognised only by their opening word, so test data must not hold a paragraph of
// its own that starts with "Columns".
std::vector<std::string> captions(const office::OfficePageContent& page) {
  std::vector<std::string> out;
  for (const auto& f : page.flowables) {
    if (const auto* p = std::get_if<layout::Paragraph>(&f); p && p->markup.rfind("Columns", 0) == 0) {
      out.push_back(p->markup);
    }
  }
  return out;
}

TEST(OfficePageContent, AWideTableIsSplitIntoBlocksTiedToColumnOne) {
  const std::string md = pipe_table(28, 35, 600);
  EXPECT_EQ(office::widest_pipe_table(md), 28u);
  // The long side of an A4 page in points, less 43.2 on either side, leaves 755.49 for the table.
  const double landscape_width = 841.89 - 2 * 43.2;
  office::OfficePageContent page = office::office_page_content(md, office::ExtractMode::kMarkdown, landscape_width);
  EXPECT_EQ(page.trimmed_rows, 600);
  EXPECT_EQ(page.trimmed_columns, 0);
  const auto c = captions(page);
  // The first block takes columns 1 to 6. Each later one repeats column 1 and adds up to five
  // more: 7–11, 12–16, 17–21, 22–26 and then the last two, 27–28, which makes six. The assertion
  // stops the test here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], "Columns 1\u20136 of 28");
  EXPECT_EQ(c[1], "Columns 1, 7\u201311 of 28");
  EXPECT_EQ(c[5], "Columns 1, 27\u201328 of 28");
  size_t tables = 0, breaks = 0;
  for (const auto& f : page.flowables) {
    if (const auto* t = std::get_if<layout::Table>(&f)) {
      ++tables;
      // The header and the 35 rows with values; the 600 blank ones are gone from every block.
      EXPECT_EQ(t->rows.size(), 36u);
      EXPECT_EQ(t->rows[0][0], "H1");  // every block starts with column 1
    }
    if (std::holds_alternative<layout::PageBreak>(f)) ++breaks;
  }
  EXPECT_EQ(tables, 6u);
  // Breaks stand between blocks only, so there is one fewer than there are tables.
  EXPECT_EQ(breaks, 5u);
}

TEST(OfficePageContent, EmptyColumnsGoExceptTheFirstAndHeaderedOnes) {
  // Four columns, of which the first has neither header nor values, the third has a header only
  // and the fourth has nothing. Only the fourth may go. The "| stray | row" line has no separator
  // row under it, so it is no table: it stays as text and is counted as orphaned.
  const std::string md =
      "|  | Name | Empty |  |\n| --- | --- | --- | --- |\n|  | Ann |  |  |\n|  | Bob |  |  |\n"
      "between\n| stray | row\n- item one\n* item two\n```\ncode line\n```\n# Title\n#### deep";
  office::OfficePageContent page = office::office_page_content(md, office::ExtractMode::kMarkdown, 508.88);
  EXPECT_EQ(page.trimmed_columns, 1);
  EXPECT_EQ(page.orphaned_rows, 1);
  // The pointer refers into page.flowables, so `page` has to stay alive and unchanged while `t` is
  // used.
  const auto* t = std::get_if<layout::Table>(&page.flowables.at(0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows[0], (std::vector<std::string>{"", "Name", "Empty"}));
  EXPECT_TRUE(t->keep_together);
  std::vector<std::string> texts;
  for (const auto& f : page.flowables) {
    if (const auto* p = std::get_if<layout::Paragraph>(&f)) texts.push_back(p->markup);
  }
  // List markers of either kind become the same bullet, the fence lines vanish while the code
  // between them stays, and "# " is taken off the title. A heading four levels deep is left with
  // its marks.
  EXPECT_EQ(texts, (std::vector<std::string>{"between", "| stray | row", "\u2022 item one", "\u2022 item two",
                                             "code line", "Title", "#### deep"}));
}

// GoogleTest builds a new fixture for each test, so every test has a directory of its own and file
// names can be reused between tests.
class OfficeConversion : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) { return dir_.path() / name; }
  // The extension is passed with its dot: "letter.docx" gives ".docx" and the stem "letter".
  // Source and output share the test's temporary directory, so the PDF must be read before the
  // test ends.
  ConversionResult convert_file(const std::string& name) {
    return convert(at(name), at("out"), fs::path(name).extension().string(), fs::path(name).stem().string());
  }
  velloran::testing::TempDir dir_;
};

TEST_F(OfficeConversion, AWordLetterKeepsHeadingsTablesNotesAndEveryWord) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // The requester line is split into a bold run and a plain one, with the space between them held
  // at the start of the second. Losing xml:space="preserve" handling would join "Requester:" to
  // "Alice", and the word check below would then miss both.
  const std::string body =
      fixtures::docx_paragraph("Subject Access Response", "Heading1") +
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Requester:</w:t></w:r><w:r><w:t xml:space=\"preserve\"> Alice "
      "Example</w:t></w:r><w:r><w:footnoteReference w:id=\"1\"/></w:r></w:p>" +
      "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr><w:r><w:t>First "
      "point</w:t></w:r></w:p>" +
      "<w:p><w:hyperlink r:id=\"rIdLink\"><w:r><w:t>our policy</w:t></w:r></w:hyperlink></w:p>" +
      fixtures::docx_table({{"Name", "Email", "Phone"},
                            {"Bob Smith", "bob.smith@example.org", "07700 900123"},
                            {"Carol Jones", "carol@example.com", "0161 496 0000"}});
  // Notes, comments and headers live in parts of their own, outside the body. Each is given words
  // found nowhere else, so a part that is skipped shows up as missing words.
  fixtures::write_docx(
      at("letter.docx"), body,
      {{"word/_rels/document.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rIdLink\" Type=\"hyperlink\" Target=\"https://example.org/policy\" TargetMode=\"External\"/>"
        "</Relationships>"},
       {"word/footnotes.xml", "<w:footnotes xmlns:w=\"" + w +
                                  "\"><w:footnote w:type=\"separator\" w:id=\"0\"><w:p><w:r><w:t>---</w:t></w:r></w:p>"
                                  "</w:footnote><w:footnote w:id=\"1\">" +
                                  fixtures::docx_paragraph("Footnote mentions Dave Brown.") +
                                  "</w:footnote></w:footnotes>"},
       {"word/comments.xml", "<w:comments xmlns:w=\"" + w + "\"><w:comment w:id=\"0\" w:author=\"Eve Reviewer\">" +
                                 fixtures::docx_paragraph("Check this date") + "</w:comment></w:comments>"},
       {"word/header1.xml",
        "<w:hdr xmlns:w=\"" + w + "\">" + fixtures::docx_paragraph("Confidential header") + "</w:hdr>"}});
  ConversionResult r = convert_file("letter.docx");
  EXPECT_EQ(r.method, "office_docx");
  EXPECT_EQ(messages(r.extraction_warnings), std::vector<std::string>{});
  // missing_words returns those words of the list that the PDF lacks, so an empty result means
  // that all were found. "Reviewer:" with its colon shows that the comment's author is printed as
  // a label before the comment.
  EXPECT_EQ(missing_words(r.output_pdf_path, {"Subject",
                                              "Access",
                                              "Response",
                                              "Requester:",
                                              "Alice",
                                              "Example",
                                              "\u2022",
                                              "First",
                                              "point",
                                              "our",
                                              "policy",
                                              "Name",
                                              "Email",
                                              "Phone",
                                              "Bob",
                                              "Smith",
                                              "bob.smith@example.org",
                                              "07700",
                                              "900123",
                                              "carol@example.com",
                                              "Footnote",
                                              "Dave",
                                              "Brown.",
                                              "Eve",
                                              "Reviewer:",
                                              "Check",
                                              "Confidential",
                                              "header",
                                              "Footnotes",
                                              "Comments"}),
            std::vector<std::string>{});
  const std::string text = engine::normalised_text(r.output_pdf_path);
  EXPECT_NE(text.find("Converted from letter.docx for redaction."), std::string::npos);
  EXPECT_NE(text.find("Re-typeset from letter.docx (docx) page 1"), std::string::npos) << text;
  // The bold label passes through markdown on its way to the page, so its asterisks must be gone
  // by then; likewise the link must leave only its label.
  EXPECT_EQ(text.find("**"), std::string::npos);
  EXPECT_EQ(text.find("https://"), std::string::npos);
}

TEST_F(OfficeConversion, NumberedListsKeepTheirNumbersAndBulletsStayBullets) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // `num` picks the list and `level` the depth within it; the paragraph itself holds no number, so
  // each label has to be worked out from numbering.xml.
  auto item = [](const char* num, int level, const char* text) {
    return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" + num +
           "\"/></w:numPr></w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  // List 1 is left for its inner level and then resumed, which must continue at 3 and not start
  // again. The last paragraph has no numbering of its own and gets list 3 through its style.
  const std::string body = item("1", 0, "This") + item("1", 0, "That") + item("1", 1, "Inner") +
                           item("1", 1, "Second inner") + item("1", 0, "Last") + item("2", 0, "Dotted") +
                           item("3", 0, "Restarted") +
                           "<w:p><w:pPr><w:pStyle w:val=\"ListNumber\"/></w:pPr><w:r>"
                           "<w:t>Styled</w:t></w:r></w:p>";
  // List 1 uses "%1)" outside and "%1.%2." inside, so the first inner item under item 2 reads
  // "2.a.". List 3 starts at 3 in its abstract definition, but the override on the list itself
  // says 4 and wins: "IV.", and then "V." for the styled paragraph.
  const std::string numbering =
      "<w:numbering xmlns:w=\"" + w +
      "\"><w:abstractNum w:abstractNumId=\"10\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt "
      "w:val=\"decimal\"/><w:lvlText w:val=\"%1)\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/>"
      "<w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%1.%2.\"/></w:lvl></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"11\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
      "<w:lvlText w:val=\"\xEF\x82\xB7\"/></w:lvl></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"12\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"3\"/><w:numFmt "
      "w:val=\"upperRoman\"/><w:lvlText w:val=\"%1.\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"10\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId "
      "w:val=\"11\"/></w:num><w:num w:numId=\"3\"><w:abstractNumId w:val=\"12\"/><w:lvlOverride w:ilvl=\"0\">"
      "<w:startOverride w:val=\"4\"/></w:lvlOverride></w:num></w:numbering>";
  const std::string styles = "<w:styles xmlns:w=\"" + w +
                             "\"><w:style w:type=\"paragraph\" w:styleId=\"ListNumber\"><w:name w:val=\"List "
                             "Number\"/><w:pPr><w:numPr><w:numId w:val=\"3\"/></w:numPr></w:pPr></w:style></w:styles>";
  fixtures::write_docx(at("list.docx"), body, {{"word/numbering.xml", numbering}, {"word/styles.xml", styles}});
  // The extracted text is checked first because it shows order and line breaks exactly; the PDF
  // check after it only shows that the labels survive typesetting.
  const std::string text = office::extract_office_text(read_file_bytes(at("list.docx")), "docx", "list.docx",
                                                       office::ExtractMode::kPlainText);
  EXPECT_NE(text.find("1) This\n2) That\n2.a. Inner\n2.b. Second inner\n3) Last\n- Dotted\nIV. Restarted\nV. Styled"),
            std::string::npos)
      << text;
  const ConversionResult r = convert_file("list.docx");
  EXPECT_EQ(missing_words(r.output_pdf_path, {"1)", "2)", "2.a.", "2.b.", "3)", "IV.", "V."}),
            std::vector<std::string>{});
}

TEST_F(OfficeConversion, ImportedHtmlInADocxIsShownWhereItStands) {
  // The body holds just a reference, which leads through the relationship id to an HTML part. The
  // text on either side proves that the import lands at that point and not at the end, and each
  // HTML paragraph must give a line of its own.
  fixtures::write_docx(
      at("imported.docx"),
      fixtures::docx_paragraph("Before the import") + "<w:altChunk r:id=\"rIdChunk\"/>" +
          fixtures::docx_paragraph("After the import"),
      {{"word/_rels/document.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rIdChunk\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/aFChunk\" "
        "Target=\"afchunk.htm\"/></Relationships>"},
       {"word/afchunk.htm", "<html><body><p>Imported letter to Wendy Xu</p><p>at 9 Elm Road</p></body></html>"}});
  const std::string text = office::extract_office_text(read_file_bytes(at("imported.docx")), "docx", "imported.docx",
                                                       office::ExtractMode::kPlainText);
  EXPECT_NE(text.find("Before the import\nImported letter to Wendy Xu\nat 9 Elm Road\nAfter the import"),
            std::string::npos)
      << text;
  EXPECT_EQ(missing_words(convert_file("imported.docx").output_pdf_path, {"Wendy", "Xu", "Elm"}),
            std::vector<std::string>{});
}

TEST_F(OfficeConversion, FilesEmbeddedInADocumentAreConvertedAfterIt) {
  fixtures::write_xlsx(at("sheet.xlsx"), {{"Payroll", {{"Name", "Salary"}, {"Yara Zeller", "31000"}}}});
  fixtures::write_simple_pdf(at("scan.pdf"), 1, "Statement for Abel Young");
  fixtures::write_docx(at("inner.docx"), fixtures::docx_paragraph("Inner note about Cora Diaz"));
  // An OLE object holding a Word package, as Word embeds one.
  const std::string ole = fixtures::build_compound_file({{{"Package", read_file_bytes(at("inner.docx"))}}});
  // Three of the embedded files can be converted: a workbook, a PDF and the Word file inside the
  // OLE object. The fourth is an empty zip, made of nothing but its 22-byte end record, and stands
  // for a format that is not supported.
  fixtures::write_docx(at("report.docx"), fixtures::docx_paragraph("See the embedded files"),
                       {{"word/embeddings/Microsoft_Excel_Worksheet.xlsx", read_file_bytes(at("sheet.xlsx"))},
                        {"word/embeddings/statement.pdf", read_file_bytes(at("scan.pdf"))},
                        {"word/embeddings/oleObject1.bin", ole},
                        {"word/embeddings/archive.zip", "PK\x05\x06" + std::string(18, '\0')}});
  const ConversionResult r = convert_file("report.docx");
  EXPECT_EQ(missing_words(r.output_pdf_path, {"embedded", "Yara", "Zeller", "31000", "Abel", "Young", "Cora", "Diaz"}),
            std::vector<std::string>{});
  // One page each for the report, the workbook, the PDF and the inner letter; the zip adds none.
  EXPECT_EQ(r.pages_written, 4);
  // The file left out is named together with the document that holds it, and the three that were
  // converted give no warning.
  EXPECT_EQ(messages(r.extraction_warnings),
            std::vector<std::string>{
                "action_required: Embedded file archive.zip in report.docx: unsupported format (zip); not included."});
}

TEST_F(OfficeConversion, MastersAndChartsShowTheirOwnWordsOnce) {
  const std::string a = "http://schemas.openxmlformats.org/drawingml/2006/main";
  const std::string p = "http://schemas.openxmlformats.org/presentationml/2006/main";
  const std::string c = "http://schemas.openxmlformats.org/drawingml/2006/chart";
  // The flag adds a `p:ph` element, which marks the shape as a placeholder. Text in such a shape
  // on a master is a prompt to the person editing, while text in an ordinary shape is drawn on the
  // slides.
  auto shape = [&](const std::string& text, bool placeholder) {
    return "<p:sp><p:nvSpPr><p:nvPr>" + std::string(placeholder ? "<p:ph type=\"title\"/>" : "") +
           "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp>";
  };
  auto master = [&](const std::string& root, const std::string& shapes) {
    return "<p:" + root + " xmlns:a=\"" + a + "\" xmlns:p=\"" + p + "\"><p:cSld><p:spTree>" + shapes +
           "</p:spTree></p:cSld></p:" + root + ">";
  };
  const std::string chart = "<c:chartSpace xmlns:c=\"" + c + "\" xmlns:a=\"" + a +
                            "\"><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Complaints by ward</a:t></a:r></a:p>"
                            "</c:rich></c:tx></c:title><c:plotArea><c:barChart><c:ser><c:cat><c:strRef><c:strCache>"
                            "<c:pt idx=\"0\"><c:v>Northgate</c:v></c:pt><c:pt idx=\"1\"><c:v>Southmere</c:v></c:pt>"
                            "</c:strCache></c:strRef></c:cat></c:ser></c:barChart></c:plotArea></c:chart>"
                            "</c:chartSpace>";
  // The master and the layout carry the same ordinary text, so that reading both without comparing
  // them would print it twice.
  fixtures::write_pptx(
      at("deck.pptx"), {{{"Quarterly figures"}, {}}},
      {{"ppt/slideMasters/slideMaster1.xml",
        master("sldMaster", shape("Click to edit Master title style", true) + shape("Prepared by Ida Frost", false))},
       {"ppt/slideLayouts/slideLayout1.xml", master("sldLayout", shape("Prepared by Ida Frost", false))},
       {"ppt/charts/chart1.xml", chart}});
  const ConversionResult deck = convert_file("deck.pptx");
  EXPECT_EQ(missing_words(deck.output_pdf_path, {"masters", "Ida", "Frost", "Complaints", "Northgate", "Southmere"}),
            std::vector<std::string>{});
  // Here the word is expected back from missing_words, which asserts that it is absent from the
  // PDF.
  EXPECT_EQ(missing_words(deck.output_pdf_path, {"Click"}), std::vector<std::string>{"Click"});  // a prompt, not text
  const std::string text = engine::normalised_text(deck.output_pdf_path);
  // The first and last places found are equal only if the text occurs once. They would also be
  // equal if it did not occur at all, which the word check above has already ruled out.
  EXPECT_EQ(text.find("Ida Frost"), text.rfind("Ida Frost")) << "once, however many layouts draw it";

  fixtures::write_docx(at("charted.docx"), fixtures::docx_paragraph("Ward report"),
                       {{"word/charts/chart1.xml", chart}});
  EXPECT_EQ(missing_words(convert_file("charted.docx").output_pdf_path, {"Complaints", "Northgate", "Southmere"}),
            std::vector<std::string>{});
}

TEST_F(OfficeConversion, TextBoxesOnSheetsAndSmartArtAreRead) {
  const std::string a = "http://schemas.openxmlformats.org/drawingml/2006/main";
  const std::string box =
      "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" xmlns:a=\"" + a +
      "\"><xdr:twoCellAnchor><xdr:sp><xdr:txBody><a:p><a:r><a:t>Checked by Gus Hale</a:t></a:r></a:p></xdr:txBody>"
      "</xdr:sp></xdr:twoCellAnchor></xdr:wsDr>";
  fixtures::write_xlsx(at("boxed.xlsx"), {{"Data", {{"Figure"}, {"12"}}}});
  std::string bytes = read_file_bytes(at("boxed.xlsx"));
  const office::ZipPackage written(bytes);
  fixtures::Parts parts;
  // The workbook is unpacked part by part so that it can be written again with one more. Each name
  // comes from the package's own list, so the result of the read is used without a check.
  for (const std::string& name : written.names()) parts.emplace_back(name, *written.read(name));
  // Only the drawing itself is added, with no relationship leading to it from the sheet, and its
  // words must still be found.
  parts.emplace_back("xl/drawings/drawing1.xml", box);
  fixtures::write_zip(at("boxed.xlsx"), parts);
  EXPECT_EQ(missing_words(convert_file("boxed.xlsx").output_pdf_path, {"Figure", "Gus", "Hale"}),
            std::vector<std::string>{});

  // SmartArt keeps its text in a data part of its own, and nothing in the body repeats it.
  const std::string diagram =
      "<dgm:dataModel xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
      "xmlns:a=\"" +
      a +
      "\"><dgm:ptLst><dgm:pt><dgm:t><a:p><a:r><a:t>Referral from Jo Kerr"
      "</a:t></a:r></a:p></dgm:t></dgm:pt></dgm:ptLst></dgm:dataModel>";
  fixtures::write_docx(at("flow.docx"), fixtures::docx_paragraph("Process"), {{"word/diagrams/data1.xml", diagram}});
  EXPECT_EQ(missing_words(convert_file("flow.docx").output_pdf_path, {"Referral", "Jo", "Kerr"}),
            std::vector<std::string>{});
}

TEST_F(OfficeConversion, AWorkbookLockedWithTheBuiltInKeyOpensAndAnyOtherPasswordIsRefused) {
  fixtures::write_xlsx(at("plain.xlsx"), {{"Staff", {{"Name", "Phone"}, {"Lena Moss", "07912 345601"}}}});
  const std::string package = read_file_bytes(at("plain.xlsx"));
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is converted. The same package is locked in three ways: with the default password
  // under both encryption schemes, and with another password under the first.
  std::ofstream(at("agile.xlsx"), std::ios::binary)
      << fixtures::encrypt_package_agile(package, office::kDefaultWorkbookPassword, 1000);
  std::ofstream(at("standard.xlsx"), std::ios::binary)
      << fixtures::encrypt_package_standard(package, office::kDefaultWorkbookPassword);
  std::ofstream(at("secret.xlsx"), std::ios::binary) << fixtures::encrypt_package_agile(package, "hunter2", 1000);
  for (const char* name : {"agile.xlsx", "standard.xlsx"}) {
    EXPECT_EQ(missing_words(convert_file(name).output_pdf_path, {"Staff", "Lena", "Moss", "345601"}),
              std::vector<std::string>{})
        << name;
  }
  // ADD_FAILURE records the failure without throwing, so it cannot be caught by the handler below
  // and mistaken for the expected error.
  try {
    convert_file("secret.xlsx");
    ADD_FAILURE() << "a workbook with a password of its own opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("password-protected"), std::string::npos) << e.what();
  }
}

TEST_F(OfficeConversion, AWord2003XmlDocumentSavedAsDocIsRead) {
  // The extension says .doc, but the content is a single XML document and not a compound file, so
  // the reader has to go by the bytes. The running header sits inside the section properties in
  // the middle of the body, and one sentence is split over two runs.
  std::ofstream(at("minutes.doc"), std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<?mso-application progid=\"Word.Document\"?>"
         "<w:wordDocument xmlns:w=\"http://schemas.microsoft.com/office/word/2003/wordml\" "
         "xmlns:wx=\"http://schemas.microsoft.com/office/word/2003/auxHint\"><w:styles><w:style w:type=\"paragraph\" "
         "w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style></w:styles><w:body><wx:sect>"
         "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Minutes of the panel</w:t></w:r></w:p>"
         "<w:p><w:r><w:t>Present: Nora Quayle and </w:t></w:r><w:r><w:t>Owen Pike</w:t></w:r></w:p>"
         "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Item</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Owner</w:t></w:r>"
         "</w:p></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>Budget</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>"
         "Rhea Stone</w:t></w:r></w:p></w:tc></w:tr></w:tbl><w:sectPr><w:hdr w:type=\"odd\"><w:p><w:r><w:t>"
         "Confidential: Tess Marlow</w:t></w:r></w:p></w:hdr></w:sectPr></wx:sect></w:body></w:wordDocument>";
  const ConversionResult r = convert_file("minutes.doc");
  EXPECT_EQ(missing_words(r.output_pdf_path, {"Minutes", "panel", "Nora", "Quayle", "Owen", "Pike", "Budget", "Rhea",
                                              "Stone", "Tess", "Marlow"}),
            std::vector<std::string>{});
  // The markdown shows structure that a search for words cannot: the styled paragraph is a
  // heading, and the header text is gathered under a heading of its own.
  const std::string text = office::extract_office_text(read_file_bytes(at("minutes.doc")), "doc", "minutes.doc",
                                                       office::ExtractMode::kMarkdown);
  EXPECT_NE(text.find("# Minutes of the panel"), std::string::npos) << text;
  EXPECT_NE(text.find("## Headers and footers"), std::string::npos) << text;
}

TEST_F(OfficeConversion, AWideSheetWithTrailingBlankRowsTurnsThePageAndSaysWhatWasTrimmed) {
  // The last field asks for 600 blank rows after the data, the number that the warning must
  // repeat.
  fixtures::Sheet sheet{"People", {}, 600};
  // The header row has to exist before the loop below can push into rows[0].
  sheet.rows.emplace_back();
  for (int c = 0; c < 28; ++c) sheet.rows[0].push_back("Col" + std::to_string(c + 1));
  for (int r = 0; r < 35; ++r) {
    sheet.rows.emplace_back();
    for (int c = 0; c < 28; ++c) sheet.rows.back().push_back("v" + std::to_string(r) + "x" + std::to_string(c + 1));
  }
  fixtures::write_xlsx(at("book.xlsx"), {sheet});
  ConversionResult r = convert_file("book.xlsx");
  // The whole list is this one note: trimming blank rows calls for no action, and no column is
  // reported as lost.
  EXPECT_EQ(messages(r.extraction_warnings),
            std::vector<std::string>{"note: Trimmed 600 empty row(s) that held no values \u2014 normal where a sheet's "
                                     "used range runs past its data. Nothing was lost; no action needed."});
  EXPECT_GE(r.pages_written, 6);  // six column blocks, each on pages of its own
  const auto size = engine::measure_pdf_page(r.output_pdf_path, 1, 72);
  EXPECT_GT(size.width, size.height) << "landscape";
  // The first and last headers and the first and last cells mark the corners of the data, and
  // "7–11" comes from the caption of the second block, so text lost at any edge would show.
  EXPECT_EQ(missing_words(r.output_pdf_path, {"People", "Col1", "Col28", "v0x1", "v34x28", "7\u201311"}),
            std::vector<std::string>{});
}

const std::string kSheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";

// A workbook of one sheet, named `name` (as XML text), whose worksheet
// holds `sheet_xml` after its root; `parts` are added as they are. Read
// back as markdown.
std::string one_sheet_workbook(const std::string& name, const std::string& sheet_xml,
                               const std::vector<std::pair<std::string, std::string>>& parts = {}) {
  // The directory is removed when the function returns. That is late enough, because the return
  // expression reads the file and extracts its text first.
  velloran::testing::TempDir dir;
  // The sheet is found by following r1 from the workbook to its relationship and on to the
  // worksheet. Tests that need styles or comments supply those parts themselves.
  std::vector<std::pair<std::string, std::string>> all = {
      {"xl/workbook.xml", "<workbook xmlns=\"" + kSheetMain + "\" xmlns:r=\"" + kOfficeRel +
                              "\"><sheets><sheet name=\"" + name +
                              "\" sheetId=\"1\" r:id=\"r1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"" + kPackageRels +
           "\"><Relationship Id=\"r1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + kSheetMain + "\">" + sheet_xml + "</worksheet>"}};
  all.insert(all.end(), parts.begin(), parts.end());
  fixtures::write_zip(dir.path() / "book.xlsx", all);
  return office::extract_office_text(read_file_bytes(dir.path() / "book.xlsx"), "xlsx", "book.xlsx",
                                     office::ExtractMode::kMarkdown);
}

TEST(XlsxCells, NumbersDatesAndStringsShowAsTheSheetShowsThem) {
  // A cell's `s` is a position in cellXfs, counted from 0, and that entry names the number format.
  // So s="1" leads to format 14 and turns 45000 into 15/03/2023, while s="3" leads to 164, the
  // custom date and time, where the half day in 45000.5 becomes 12:00. A cell without `s` uses
  // entry 0, which shows 0.30000000000000004 as 0.3.
  const std::string md = one_sheet_workbook(
      "S &amp; T",
      "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\"><v>45000</v></c><c r=\"B1\" s=\"2\"><v>0.256</v></c>"
      "<c r=\"C1\" s=\"3\"><v>45000.5</v></c><c r=\"D1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
      "<c r=\"E1\" t=\"b\"><v>1</v></c><c r=\"F1\" t=\"str\"><f>A1</f><v>cached</v></c>"
      "<c r=\"G1\"><v>0.30000000000000004</v></c><c r=\"H1\" s=\"4\"><v>7</v></c></row>"
      "<row r=\"2\"><c r=\"C2\"><v>-12</v></c></row></sheetData>",
      {{"xl/styles.xml", "<styleSheet xmlns=\"" + kSheetMain +
                             "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\\ hh:mm\"/><numFmt "
                             "numFmtId=\"165\" formatCode=\"&quot;Day&quot;0\"/></numFmts><cellXfs><xf numFmtId=\"0\"/>"
                             "<xf numFmtId=\"14\"/><xf numFmtId=\"10\"/><xf numFmtId=\"164\"/><xf "
                             "numFmtId=\"165\"/></cellXfs></styleSheet>"}});
  // The second row has a value in C only and is padded to the eight columns of the first, so -12
  // stays in its own column. The formula cell shows the result stored with it.
  EXPECT_EQ(md,
            "## S & T\n\n| 15/03/2023 | 25.60% | 15/03/2023 12:00 | inline | TRUE | cached | 0.3 | Day7 |\n"
            "| --- | --- | --- | --- | --- | --- | --- | --- |\n|  |  | -12 |  |  |  |  |  |\n\n\n");
}

TEST(XlsxCells, PrintedHeadersAndFootersAreReadWithoutTheirCodes) {
  // In these strings "&" starts a code: L, C and R choose the side, a quoted name sets the font
  // and digits set the size. "&12Prepared" is therefore size 12 followed by "Prepared", and
  // "&CCall" is the centre code followed by "Call". A doubled "&" stands for one real character.
  // The XML escaping has to be undone before any of this is read.
  const std::string md = one_sheet_workbook(
      "Cases",
      "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Case</t></is></c></row></sheetData>"
      "<headerFooter><oddHeader>&amp;L&amp;\"Arial,Bold\"&amp;12Prepared by Uma Varga&amp;RPage &amp;P of "
      "&amp;N</oddHeader><oddFooter>&amp;CCall 07912 345600 &amp;&amp; ask for Vic</oddFooter></headerFooter>");
  // The left and right parts are joined by two spaces, and the page codes become words in brackets
  // since their numbers are not known here.
  EXPECT_NE(md.find("Header: Prepared by Uma Varga  Page [page] of [pages]"), std::string::npos) << md;
  EXPECT_NE(md.find("Footer: Call 07912 345600 & ask for Vic"), std::string::npos) << md;
}

TEST(XlsxCells, CellCommentsAreReadAfterTheirSheet) {
  // The comments are reached through the sheet's own relationships, and the target is relative to
  // the sheet's folder: "../comments1.xml" from xl/worksheets is xl/comments1.xml. The two text
  // runs are joined as they stand, as the space between them is already in the first.
  const std::string md = one_sheet_workbook(
      "Cases", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Case</t></is></c></row></sheetData>",
      {{"xl/worksheets/_rels/sheet1.xml.rels", "<Relationships xmlns=\"" + kPackageRels +
                                                   "\"><Relationship Id=\"c1\" Type=\"" + kOfficeRel +
                                                   "/comments\" Target=\"../comments1.xml\"/></Relationships>"},
       {"xl/comments1.xml", "<comments xmlns=\"" + kSheetMain +
                                "\"><authors><author>HR</author></authors><commentList><comment ref=\"A1\" "
                                "authorId=\"0\"><text><r><t>Check with </t></r><r><t>Beatrix Lomax</t></r></text>"
                                "</comment></commentList></comments>"}});
  EXPECT_NE(md.find("Comment on A1: Check with Beatrix Lomax"), std::string::npos) << md;
}

TEST(XlsxCells, AFarAwayCellDoesNotMakeAGridOfMillions) {
  velloran::testing::TempDir dir;
  fixtures::Sheet sheet{"Sparse", {}, 0};
  for (int r = 0; r < 3000; ++r) sheet.rows.push_back({"row" + std::to_string(r)});
  // One value in the last possible column of the last row makes the used range 3000 by 16384, over
  // 49 million cells if it were filled in, although only 3001 hold anything.
  sheet.rows.back().resize(16384);
  sheet.rows.back().back() = "corner";
  fixtures::write_xlsx(dir.path() / "sparse.xlsx", {sheet});
  const office::Content content =
      office::extract_office_content(read_file_bytes(dir.path() / "sparse.xlsx"), "xlsx", "sparse.xlsx");
  ASSERT_EQ(content.size(), 2u);
  ASSERT_EQ(content[1].rows.size(), 3000u);
  // The blank cells between the two values are dropped, so the row has two entries and the second
  // no longer stands at its original column.
  EXPECT_EQ(content[1].rows.back(), (std::vector<std::string>{"row2999", "corner"}));
}

TEST_F(OfficeConversion, AMacroEnabledDeckIsReadSlideBySlideWithItsNotes) {
  // Each slide is a pair of lists, its text and its notes. The second slide has neither, and must
  // still appear with a line saying so, to keep the slide count right.
  fixtures::write_pptx(at("deck.pptm"),
                       {{{"Quarterly review", "Owner: Frank Green"}, {"Call Frank on 07700 900456"}}, {{}, {}}});
  ConversionResult r = convert_file("deck.pptm");
  EXPECT_EQ(r.method, "pptx_native");
  EXPECT_EQ(messages(r.extraction_warnings),
            std::vector<std::string>{
                "note: Macros in this file were not run and are not included. Only its text was extracted."});
  const std::string text = engine::normalised_text(r.output_pdf_path);
  // Each string spans several lines of the PDF, so finding it in the normalised text also proves
  // the order: slide number, title, body, then notes.
  for (const std::string s : {"Slide 1 Quarterly review Owner: Frank Green Speaker notes Call Frank on 07700 900456",
                              "Slide 2 (no text on this slide)", "Re-typeset from deck.pptm (pptm) page 1"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

TEST_F(OfficeConversion, BrokenPackagesFailCleanlyAndQuickly) {
  // A package cut short.
  fixtures::write_docx(at("whole.docx"), fixtures::docx_paragraph("text"));
  std::string bytes = read_file_bytes(at("whole.docx"));
  // A zip keeps its directory at the end, so half the file has the start of the entries but no
  // list of them.
  std::ofstream(at("cut.docx"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  // A part that claims to unpack to 4 GB.
  std::string bomb = bytes;
  // Every directory entry is changed, not just the first. The search resumes four bytes on, past
  // the signature just found. Inside this loop `at` is a position and hides the fixture's function
  // of that name.
  for (size_t at = bomb.find("PK\x01\x02"); at != std::string::npos; at = bomb.find("PK\x01\x02", at + 4)) {
    bomb.replace(at + 24, 4, "\xF0\xFF\xFF\xFF");  // the central directory's uncompressed size
  }
  std::ofstream(at("bomb.docx"), std::ios::binary) << bomb;
  // Entities that would expand to gigabytes if expanded.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each level names the one below ten times. Fully expanded, lol9 would be a thousand million
  // copies of "lol", about 3 GB, from a file of very few bytes.
  for (int i = 2; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs +=
      "]><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
      "<w:r><w:t>before &lol9; after</w:t></w:r></w:p></w:body></w:document>";
  fixtures::write_zip(at("laughs.docx"), {{"word/document.xml", laughs}});

  // Only OfficeExtractError is caught, so an error of another type escapes and fails the test. The
  // message must name both the file and the format.
  for (const std::string name : {"cut.docx", "bomb.docx"}) {
    try {
      convert_file(name);
      ADD_FAILURE() << name << " converted";
    } catch (const office::OfficeExtractError& e) {
      EXPECT_NE(std::string(e.what()).find("The Office text extractor could not read " + name + " as docx: "),
                std::string::npos)
          << e.what();
    }
  }
  ConversionResult r = convert_file("laughs.docx");
  // Unlike the two broken packages, this one converts: the entity is not expanded, which the small
  // PDF shows, and the text around it is kept.
  EXPECT_LT(fs::file_size(r.output_pdf_path), 100000u);
  EXPECT_EQ(missing_words(r.output_pdf_path, {"before", "after"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace velloran::ingestion

namespace velloran::ingestion {
namespace {

// Markup that unpacks to `bytes` (compressed to almost nothing).
std::string markup_of(size_t bytes) {
  // Pads with spaces to four bytes short of the target and then adds the four-byte closing tag, so
  // the result is exactly `bytes` long. This needs at least 28 bytes; with fewer, resize would cut
  // into the opening markup.
  std::string xml = "<?xml version=\"1.0\"?><x>";
  xml.resize(bytes - 4, ' ');
  return xml + "</x>";
}

TEST_F(OfficeConversion, APartOrAPackageThatUnpacksPastItsBoundIsRefusedInWords) {
  const size_t mb = size_t{1} << 20;
  // A body of more markup than one part may hold: refused before parsing.
  fixtures::write_zip(at("huge.docx"), {{"word/document.xml", markup_of(office::kMaxPartBytes + mb)}});
  try {
    convert_file("huge.docx");
    ADD_FAILURE() << "huge.docx converted";
  } catch (const office::OfficeExtractError& e) {
    EXPECT_STREQ(e.what(),
                 "The Office text extractor could not read huge.docx as docx: word/document.xml would unpack to 65 MB, "
                 "more than the 64 MB of markup this reader takes from one part. Save the document as PDF from the "
                 "program that made it and add that instead.");
  }
  // Parts each within bounds, but more than a package may unpack in all
  // (every read counts, the same part read again too).
  const size_t part = office::kMaxPackageBytes / 2 - mb;
  // Half the package's allowance less one megabyte, which is 63 MB and so just under the bound for
  // a single part.
  fixtures::write_zip(at("many.xlsx"), {{"a.xml", markup_of(part)}});
  const auto package = office::ZipPackage::from_file(at("many.xlsx"));
  // These two reads use 126 MB of the package's 128 MB. The running total belongs to the package
  // object, so all three reads have to go through the same one.
  EXPECT_EQ(package->read("a.xml")->size(), part);
  EXPECT_EQ(package->read("a.xml")->size(), part);
  try {
    package->read("a.xml");
    ADD_FAILURE() << "a third read went past the package's bound";
  } catch (const office::ZipPackageError& e) {
    // The 2 MB named here is what the earlier reads left over, not a fixed bound.
    EXPECT_NE(std::string(e.what()).find("a.xml would unpack to 63 MB, more than the 2 MB of markup this reader takes "
                                         "from what is left of a package's"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(OfficeConversion, TextPastTheLimitIsLeftOutAndTheWarningSaysSo) {
  std::string body = fixtures::docx_paragraph("Dear Ms Okafor, about your housing repair.");
  // Sixty lines of about 46 characters come to some 2750, well past the 2048 allowed below, so the
  // closing paragraph falls outside the limit.
  for (int i = 0; i < 60; ++i)
    body += fixtures::docx_paragraph("A paragraph of the long case history, line " + std::to_string(i) + ".");
  body += fixtures::docx_paragraph("Finalword past the limit.");
  fixtures::write_docx(at("long.docx"), body);
  const ConversionResult r = convert_office(at("long.docx"), at("long.pdf"), "docx", "docx", 2048);
  // Stops the test when there is no warning, because back() on an empty list is undefined.
  ASSERT_FALSE(r.extraction_warnings.empty());
  // The sizes are printed in megabytes to one decimal, so a limit of 2048 bytes reads as 0.0.
  EXPECT_EQ(messages(r.extraction_warnings).back(),
            "action_required: This document holds 0.0 MB of text; only its first 0.0 MB were converted, so the rest "
            "of it is not in this Matter and was not reviewed. Split the document into parts of at most 0.0 MB and "
            "add them to review all of it.");
  EXPECT_EQ(missing_words(at("long.pdf"), {"housing"}), std::vector<std::string>{});
  EXPECT_EQ(missing_words(at("long.pdf"), {"Finalword"}), std::vector<std::string>{"Finalword"});
  // Within the limit nothing is said.
  const ConversionResult whole = convert_office(at("long.docx"), at("whole.pdf"), "docx", "docx");
  // The message after << is built only when the check fails, so index 0 is not touched when the
  // list is empty.
  EXPECT_TRUE(whole.extraction_warnings.empty()) << messages(whole.extraction_warnings)[0];
}

TEST(SourceLimits, TextIsCutAtALineBreakAndNeverInsideACharacter) {
  // The limit counts bytes, not characters. In the second case the first 15 bytes reach into the
  // second line, so the cut moves back to the line break and drops it. Without a break the text is
  // cut at the limit itself, or earlier if that falls inside a character: the limit of 5 lies
  // within the second three-byte character, so 4 bytes are kept.
  const struct {
    std::string text;
    size_t limit;
    std::string kept;
  } cases[] = {
      {"short", 10, "short"},
      {"first line\nsecond line", 15, "first line"},
      {"nobreakatall", 5, "nobre"},
      {"ab\xC3\xA9", 3, "ab"},                            // é straddles the limit
      {"a\xE2\x82\xAC\xE2\x82\xAC", 5, "a\xE2\x82\xAC"},  // the second € would be cut
  };
  for (const auto& c : cases) {
    // cut_text shortens its argument in place, so it is given a copy; its result says whether
    // anything was removed.
    std::string text = c.text;
    EXPECT_EQ(cut_text(text, c.limit), c.text != c.kept) << c.text;
    EXPECT_EQ(text, c.kept) << c.text;
  }
}

TEST(SourceLimits, AFileReadWholeIsRefusedPastItsBoundBeforeItIsRead) {
  velloran::testing::TempDir dir;
  // Sparse: claims 129 MB on disk, costs nothing.
  for (const std::string name : {"export.msg", "export.eml", "old.doc"}) {
    const fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << "x";
    // The file must already exist for resize_file, and the stream above has closed by now. The new
    // size is one megabyte over the bound.
    fs::resize_file(path, kMaxWholeReadBytes + (1 << 20));
    try {
      convert(path, dir.path() / "out", path.extension().string(), path.stem().string());
      ADD_FAILURE() << name << " converted";
    } catch (const std::exception& e) {
      // The content is no real message or document, so a complaint about size, and not about
      // format, shows that the bound is checked before any parsing.
      EXPECT_EQ(std::string(e.what()),
                name +
                    " is 129.0 MB; files of this kind are read whole, and at most 128.0 MB are. Save its contents "
                    "in smaller parts (or as PDF) from the program that made it and add those instead.");
    }
  }
}

}  // namespace
}  // namespace velloran::ingestion
