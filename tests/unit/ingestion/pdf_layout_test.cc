/*
 * Renders small documents to PDF files in a temporary directory, then reads the words or
 * characters back from the file, so the checks rest on what was written and not on layout
 * internals. Paragraphs and tables are wrapped by one helper into an A4 document whose footer text
 * shows up among the page words. The page count returned by the renderer also serves as the
 * 1-based number of the last page to read. Content that cannot be laid out is expected to surface
 * as a LayoutError.
 */
#include "ingestion/pdf_layout.h"

#include <gtest/gtest.h>

#include "engine/document_text.h"
#include "pdf_words.h"
#include "support/test_support.h"

namespace velloran::ingestion::layout {
namespace {

namespace fs = std::filesystem;
using velloran::testing::all_words;
using velloran::testing::missing_words;
using velloran::testing::page_words;

Style body() { return Style{Face::kSans, 10, 13, 2, 2}; }

TableStyle grid_style() { return grid_table_style(7, 8.5, rgb(0xcccccc), 0.25, 4, 3); }

// Tests rely on these values: 43.2 returns in the page-edge checks, and "Re-typeset" is looked up
// as a footer word.
Document doc_with(std::vector<Flowable> content) {
  Document d;
  d.title = "letter.docx";
  d.page = PageSetup::a4_portrait(43.2);
  d.footer_left = "Re-typeset from letter.docx (docx)";
  d.content = std::move(content);
  return d;
}

bool contains(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

TEST(PdfLayout, EveryWordDrawnIsReadBackAsAWord) {
  velloran::testing::TempDir dir;
  const fs::path out = dir.path() / "out.pdf";
  // Only the inserted text is escaped, so <b> acts as markup while "<urgent>" and "&" must be
  // drawn literally.
  Paragraph p{"Dear <b>Alice Smith</b>, your claim " + escape_markup("R&D <urgent> 4 > 3") +
                  " reached jane.doe@example.org on 07700 900123.",
              body()};
  ASSERT_EQ(render_pdf(doc_with({p}), out), 1);
  // "Smith," is one expected word although the bold run ends before the comma, so a change of face
  // must not open a gap.
  EXPECT_EQ(missing_words(out, {"Dear", "Alice", "Smith,", "your", "claim", "R&D", "<urgent>", "4", ">", "3", "reached",
                                "jane.doe@example.org", "on", "07700", "900123."}),
            std::vector<std::string>{});
  const auto words = page_words(out, 1);
  EXPECT_TRUE(contains(words, "page")) << "footer";
  EXPECT_TRUE(contains(words, "Re-typeset"));
}

TEST(PdfLayout, AWordLongerThanALineIsSplitAndStaysOnThePage) {
  velloran::testing::TempDir dir;
  const fs::path out = dir.path() / "out.pdf";
  const std::string word(400, 'x');
  ASSERT_EQ(render_pdf(doc_with({Paragraph{word, body()}}), out), 1);
  const auto chars = engine::page_characters(out, 1);
  ASSERT_TRUE(chars.has_value());
  size_t xs = 0;
  for (const auto& c : *chars) {
    // y grows down the page, so this skips glyphs starting in the bottom margin.
    if (c.c != 'x' || c.y0 > kA4Height - 43.2) continue;  // the footer's name has an x too
    ++xs;
    // The extra 0.5 is tolerance on the right margin edge.
    EXPECT_LE(c.x1, kA4Width - 43.2 + 0.5);
  }
  // The exact count catches characters lost or repeated at a split, and stops the loop above from
  // passing with no x found.
  EXPECT_EQ(xs, word.size());
}

TEST(PdfLayout, AnAddressIsNeverBrokenAcrossLinesAtItsHyphens) {
  velloran::testing::TempDir dir;
  // Each filler puts the address's hyphens where a line would break.
  for (int filler = 50; filler < 90; filler += 3) {
    const fs::path out = dir.path() / ("out" + std::to_string(filler) + ".pdf");
    // The inserts cut the filler into runs of 10, 19 and filler - 29 letters: 50 gives 10, 19, 21.
    // Only the last run grows, shifting the addresses along the line by three letters a step.
    const std::string text = std::string(static_cast<size_t>(filler), 'a').insert(10, " ").insert(30, " ") +
                             " write to jane.smith-jones@east-riding-council.example.org or see "
                             "https://www.east-riding.example.gov.uk/data-protection-requests today";
    ASSERT_EQ(render_pdf(doc_with({Paragraph{text, body()}}), out), 1);
    EXPECT_EQ(missing_words(out, {"jane.smith-jones@east-riding-council.example.org",
                                  "https://www.east-riding.example.gov.uk/data-protection-requests"}),
              std::vector<std::string>{})
        << filler;
  }
}

TEST(PdfLayout, ALongTableRepeatsItsHeaderOnEveryPage) {
  velloran::testing::TempDir dir;
  const fs::path out = dir.path() / "out.pdf";
  Table t;
  t.style = grid_style();
  // The first row is the header expected again on each page.
  t.rows.push_back({"Name", "Email", "Phone"});
  for (int i = 0; i < 300; ++i) {
    t.rows.push_back(
        {"Person" + std::to_string(i), "p" + std::to_string(i) + "@example.org", "0161 496 0" + std::to_string(i)});
  }
  const int pages = render_pdf(doc_with({t}), out);
  ASSERT_GE(pages, 3);
  for (int p = 1; p <= pages; ++p) {
    const auto words = page_words(out, p);
    EXPECT_TRUE(contains(words, "Name") && contains(words, "Email")) << "page " << p;
    // Cells give words such as "Person7" or "07", never a bare "7", so a match has to come from
    // the footer.
    EXPECT_TRUE(contains(words, std::to_string(p))) << "footer page number on page " << p;
  }
  EXPECT_EQ(missing_words(out, {"Person0", "Person299", "p299@example.org"}), std::vector<std::string>{});
}

TEST(PdfLayout, ARowTallerThanAPageBreaksOnlyWhereTheTableAllowsIt) {
  velloran::testing::TempDir dir;
  const fs::path out = dir.path() / "out.pdf";
  std::string tall;
  for (int i = 0; i < 2000; ++i) tall += "word" + std::to_string(i) + " ";
  Table t;
  t.style = grid_style();
  t.rows = {{"Header", "Other"}, {tall, "short"}};
  t.rows_may_split = false;
  EXPECT_THROW(render_pdf(doc_with({t}), out), LayoutError);
  // A failed render must leave no file behind; this has to be checked before the next render
  // writes to the same path.
  EXPECT_FALSE(fs::exists(out));

  t.rows_may_split = true;
  const int pages = render_pdf(doc_with({t}), out);
  EXPECT_GE(pages, 2);
  // Samples from the start, middle and end of the tall cell show that its text carries on across
  // the split.
  EXPECT_EQ(missing_words(out, {"word0", "word1000", "word1999", "short"}), std::vector<std::string>{});
}

TEST(PdfLayout, AParagraphLongerThanAPageContinuesOnTheNext) {
  velloran::testing::TempDir dir;
  const fs::path out = dir.path() / "out.pdf";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "w" + std::to_string(i) + " ";
  Paragraph boxed{text, body()};
  boxed.style.background = rgb(0xf4f4f4);
  boxed.style.border = rgb(0xcccccc);
  boxed.style.border_width = 0.5;
  boxed.style.padding = 5;
  // Three pages is the minimum: at least two for the boxed paragraph and one after the page break.
  const int pages = render_pdf(doc_with({boxed, PageBreak{}, Paragraph{"after", body()}}), out);
  EXPECT_GE(pages, 3);
  EXPECT_EQ(page_words(out, pages).front(), "after");
  // Each word is checked, not a sample, so a single line dropped at a page boundary would be
  // noticed.
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) want.push_back("w" + std::to_string(i));
  EXPECT_EQ(missing_words(out, want), std::vector<std::string>{});
}

TEST(PdfLayout, MarkupThatCannotBeReadIsALayoutError) {
  velloran::testing::TempDir dir;
  EXPECT_THROW(render_pdf(doc_with({Paragraph{"a <b>bold", body()}}), dir.path() / "o.pdf"), LayoutError);
  // The control byte and the invalid UTF-8 byte each become U+FFFD, and "<" becomes an entity. The
  // literal is split because "\x01b" would be read as one longer hex escape.
  EXPECT_EQ(escape_markup(std::string("a\x01"
                                      "b\xff<")),
            "a\uFFFDb\uFFFD&lt;");
}

}  // namespace
}  // namespace velloran::ingestion::layout
