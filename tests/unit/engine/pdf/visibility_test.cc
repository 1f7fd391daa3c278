/*
 * Builds small PDFs, runs the hidden-text search on them and checks which characters it reports as
 * unseen, why, and where. Most pages start with one visible greeting to which raw PDF drawing
 * operators are added, so an expected count covers the added text alone and any report of the
 * greeting fails the test. The scan tests also check the flag that marks hidden words lying with
 * an image. The closing tests need no PDF: they fill a HiddenText by hand to check the box lookup
 * and the JSON round trip.
 */
#include "engine/page_visibility.h"

#include <gtest/gtest.h>

#include "engine_types/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::engine {
namespace {

namespace fs = std::filesystem;

// A page that shows a greeting, with `extra` drawn after its own content.
fs::path letter_with(const fs::path& dir, const std::string& name, const std::string& extra) {
  // The greeting stays visible in each test that uses this page, so a hidden count above zero has
  // to come from `extra`. Operators in `extra` use PDF coordinates, with y measured up from the
  // bottom edge.
  const fs::path pdf = dir / (name + ".pdf");
  fixtures::write_pdf(pdf, {.pages = {{.text = {{72, 72, 12, "Dear Sir or Madam,"}}}}});
  if (!extra.empty()) fixtures::append_page_content(pdf, 1, extra);
  return pdf;
}

TEST(PageVisibility, EachWayOfHidingTextIsFoundAndSeenTextIsNot) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<HiddenReason> reason;  // none: everything on the page is seen
  };
  // Order of painting decides many of these. The name sits on a baseline at y 700, and the bar
  // from 694 to 714 encloses its 12 pt letters, hiding them when drawn later but serving as
  // background when drawn first. The 18 pt stroke centred on 704 reaches from 695 to 713 and
  // covers them too, while the 1 pt underline at 698 stays below the baseline. In "clip filled
  // through" the letters become the clip, so the page-wide black fill paints only inside them and
  // leaves the greeting uncovered.
  const std::vector<Case> cases = {
      {"plain", "", std::nullopt},
      {"seen text", "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", std::nullopt},
      {"invisible", "BT 3 Tr /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", HiddenReason::kInvisible},
      {"clip only, nothing painted", "BT 7 Tr /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", HiddenReason::kInvisible},
      {"clip filled through", "BT 7 Tr /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET 0 g 0 0 595 842 re f", std::nullopt},
      {"tiny", "BT /FX 0.5 Tf 72 700 Td (Adaeze Okafor) Tj ET", HiddenReason::kInvisible},
      {"white on white", "1 1 1 rg BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", HiddenReason::kSameColour},
      {"near white", "0.98 0.98 0.98 rg BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", HiddenReason::kSameColour},
      {"blue on its own blue", "0.2 0.4 0.8 rg 60 690 300 30 re f BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET",
       HiddenReason::kSameColour},
      {"white on black", "0 g 60 690 300 30 re f 1 g BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", std::nullopt},
      {"black on grey cell", "0.8 g 60 690 300 30 re f 0 g BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", std::nullopt},
      {"rule through black text", "0 g 60 703 300 1 re f BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET", std::nullopt},
      {"under a black bar", "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET 0 g 66 694 120 20 re f",
       HiddenReason::kCovered},
      {"under a thick stroke", "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET 0 G 18 w 66 704 m 190 704 l S",
       HiddenReason::kCovered},
      {"thin underline after", "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET 0 G 1 w 72 698 m 160 698 l S",
       std::nullopt},
      {"under a black highlight (multiply)",
       "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET /GSm gs 0 g 66 694 120 20 re f", HiddenReason::kCovered},
      {"under a yellow highlight (multiply)",
       "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET /GSm gs 1 1 0 rg 66 694 120 20 re f", std::nullopt},
      {"under an image", "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET q 120 0 0 20 66 694 cm /ImX Do Q",
       HiddenReason::kCovered},
      {"image before, text over it", "q 120 0 0 20 66 694 cm /ImX Do Q BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET",
       std::nullopt},
      {"clipped away", "q 0 0 10 10 re W n BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET Q", HiddenReason::kClipped},
      {"off the page", "BT /FX 12 Tf 700 700 Td (Adaeze Okafor) Tj ET", HiddenReason::kOffPage},
  };
  testing::TempDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path pdf = letter_with(dir.path(), "case" + std::to_string(i), c.content);
    const std::optional<HiddenText> h = page_hidden_text(pdf, 1, 300);
    // Fatal on failure, because the checks below dereference the result.
    ASSERT_TRUE(h.has_value());
    if (!c.reason) {
      EXPECT_EQ(h->characters, 0) << (h->lines.empty() ? "" : h->lines[0].text);
      continue;
    }
    // One line means the name was not split at its blank and the greeting was not reported. The
    // assertion is fatal since lines[0] is read next.
    ASSERT_EQ(h->lines.size(), 1u);
    EXPECT_EQ(h->lines[0].reason, *c.reason);
    EXPECT_EQ(h->lines[0].text, "Adaeze Okafor");
    EXPECT_EQ(h->characters, 12);  // blanks are not counted
    // Text under an image may be a scanner's layer: OCR of the image decides.
    EXPECT_EQ(h->scan_layer, std::string(c.name) == "under an image");
    if (*c.reason != HiddenReason::kOffPage) {
      // The line lies where the name is drawn: x from 72 pt, baseline 142 pt from the top, at 300 dpi.
      const BBox& b = h->lines[0].box;
      // 72 pt at 300 dpi is 72 * 300 / 72 = 300 pixels.
      EXPECT_NEAR(b.x, 300, 8);
      // The baseline is 842 - 700 = 142 pt down. Integer division gives 42600 / 72 = 591, so the
      // bottom edge may lie between 586 and 626, which leaves room for the box to reach below the
      // baseline.
      EXPECT_NEAR(b.y + b.height, 142 * 300 / 72 + 15, 20);
    }
  }
}

TEST(PageVisibility, ACharacterDrawnTwiceIsHiddenOnlyWhenNeitherDrawingIsSeen) {
  testing::TempDir dir;
  // Fill and stroke at once (mode 2) draws every glyph twice; both seen.
  const fs::path both = letter_with(dir.path(), "both", "BT 2 Tr /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET");
  EXPECT_EQ(page_hidden_text(both, 1, 300)->characters, 0);
  // The same name drawn invisibly over seen text of itself (a layer that
  // matches what is shown) hides nothing.
  const fs::path twice =
      letter_with(dir.path(), "twice",
                  "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET BT 3 Tr /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET");
  // A count of 12 here would mean the invisible copy was judged by itself, without regard to the
  // seen letters in the same place.
  EXPECT_EQ(page_hidden_text(twice, 1, 300)->characters, 0);
}

TEST(PageVisibility, AnInvisibleLayerOverAScanIsTheScansLayerAndOverPaperIsNot) {
  testing::TempDir dir;
  // Without blanks this is 7 + 7 + 5 + 5 = 24 characters, the count expected from both pages
  // below.
  const std::vector<fixtures::TextItem> words = {{72, 100, 14, "Housing officer visit notes"}};
  const fs::path scan = dir.path() / "scan.pdf";
  fixtures::write_pdf(scan, {.pages = {{.image = words}}});
  fixtures::append_page_content(scan, 1, fixtures::text_layer_operators(words, 3));
  const HiddenText h = *page_hidden_text(scan, 1, 300);
  EXPECT_TRUE(h.scan_layer);
  EXPECT_EQ(h.characters, 24);

  // The same layer over a page without an image: still 24 hidden characters, so the flag depends
  // on the image and not on the words.
  const fs::path paper = letter_with(dir.path(), "paper", fixtures::text_layer_operators(words, 3));
  const HiddenText p = *page_hidden_text(paper, 1, 300);
  EXPECT_FALSE(p.scan_layer);
  EXPECT_EQ(p.characters, 24);

  // Some scanners lay the words first and the image over them.
  const fs::path under =
      letter_with(dir.path(), "under", "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET q 200 0 0 30 66 690 cm /ImX Do Q");
  EXPECT_TRUE(page_hidden_text(under, 1, 300)->scan_layer);
  // A black bar is no scan.
  const fs::path bar =
      letter_with(dir.path(), "bar", "BT /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET 0 g 66 690 200 30 re f");
  // The bar fills the same 200 by 30 rectangle as the image above, so only the kind of object
  // covering the name differs.
  EXPECT_FALSE(page_hidden_text(bar, 1, 300)->scan_layer);
}

TEST(PageVisibility, EveryPageIsReadAndAMissingFileIsAnError) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "three.pdf";
  fixtures::write_simple_pdf(pdf, 3, "a line");
  // White text on white paper. Pages are numbered from 1 here but the result vector starts at 0,
  // so the six letters of "hidden" are expected in pages[1].
  fixtures::append_page_content(pdf, 2, "1 g BT /FX 12 Tf 72 700 Td (hidden) Tj ET");
  const std::vector<HiddenText> pages = document_hidden_text(pdf, 150);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].characters, 0);
  EXPECT_EQ(pages[1].characters, 6);
  EXPECT_EQ(pages[1].dpi, 150);
  EXPECT_EQ(pages[2].characters, 0);
  // A page number past the end gives an empty result, whereas a missing file throws.
  EXPECT_FALSE(page_hidden_text(pdf, 4, 300).has_value());
  EXPECT_THROW(document_hidden_text(dir.path() / "gone.pdf", 300), EngineError);
}

TEST(PageVisibility, ABoxIsOnHiddenTextWhenItsCentreOrHalfOfItLiesOnAHiddenLine) {
  HiddenText h;
  h.characters = 5;
  // This line covers x 100 to 300 and y 100 to 140. The second box below has its centre at (105,
  // 120), on the line. The third has its centre at (340, 180), off the line, and shares only 10 by
  // 10 of its 100 by 100 pixels. The last starts at y 300, well below. The final box member is 0
  // here and 1 in the queries, and the first two must match all the same.
  h.lines.push_back({{100, 100, 200, 40, 0}, HiddenReason::kCovered, 5, ""});
  EXPECT_EQ(hidden_reason_under(h, {150, 110, 50, 20, 1}), HiddenReason::kCovered);
  EXPECT_EQ(hidden_reason_under(h, {90, 100, 30, 40, 1}), HiddenReason::kCovered);  // two thirds on it
  EXPECT_FALSE(hidden_reason_under(h, {290, 130, 100, 100, 1}).has_value());        // a corner only
  EXPECT_FALSE(hidden_reason_under(h, {100, 300, 200, 40, 1}).has_value());
}

TEST(HiddenTextRecord, ItsStoredFormReadsBackWithoutTheText) {
  HiddenText h;
  h.characters = 7;
  h.scan_layer = true;
  h.dpi = 200;
  // The four box numbers all differ, so swapping two of them in storing or reading would show in
  // the comparison below.
  h.lines.push_back({{1, 2, 3, 4, 0}, HiddenReason::kSameColour, 7, "secret!"});
  const Json stored = h.to_json();
  // The dump is searched as a whole, so the hidden words may not turn up under any key.
  EXPECT_EQ(stored.dump().find("secret"), std::string::npos);
  const HiddenText back = HiddenText::from_json(stored);
  EXPECT_EQ(back.characters, 7);
  EXPECT_TRUE(back.scan_layer);
  EXPECT_EQ(back.dpi, 200);
  ASSERT_EQ(back.lines.size(), 1u);
  EXPECT_EQ(back.lines[0].box, (BBox{1, 2, 3, 4, 0}));
  EXPECT_EQ(back.lines[0].reason, HiddenReason::kSameColour);
  EXPECT_TRUE(back.lines[0].text.empty());
  // Stored data of the wrong JSON type is rejected, not read as an empty record.
  EXPECT_THROW(HiddenText::from_json(Json::array()), ValueError);
}

}  // namespace
}  // namespace velloran::engine
