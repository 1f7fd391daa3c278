// The similar-occurrence search on real PDFs: whole-word matching, case,
// wrapped matches, the origin itself, the OCR budget and its reporting, and
// the naming of the string under a box.
#include <gtest/gtest.h>

#include "detector/ocr.h"
#include "detector/similar_search.h"
#include "detector/text_layer.h"
#include "engine/pdf_render.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"
#include "unit/detector/scanned_pdf_test_base.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;
using fixtures::PageSpec;

// Punctuation goes from both ends of a word but stays inside it, so "O'Brien" and "2022-09-08"
// keep their marks and "--" comes out empty. Ignoring case is a fold, not plain lowercasing:
// "STRASSE" and its sharp-s spelling both give "strasse" and so match each other.
TEST(SimilarWords, NormalisingAndLabelling) {
  struct Case {
    const char* word;
    bool ignore_case;
    const char* normalised;
  } cases[] = {
      {"Smith,", false, "Smith"},
      {" (Smith) ", false, "Smith"},
      {"\u201CSmith\u201D;", false, "Smith"},
      {"O'Brien", false, "O'Brien"},
      {"--", false, ""},
      {"SMITH", false, "SMITH"},
      {"STRASSE", true, "strasse"},
      {"stra\u00DFe", true, "strasse"},
      {"2022-09-08.", false, "2022-09-08"},
      {"\u2014Jo\u2014", false, "Jo"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::normalise_word(c.word, c.ignore_case), c.normalised) << c.word;
  // A label loses its trailing punctuation and outer spaces but keeps its case and inner space,
  // since it is text to show and not a key to compare.
  EXPECT_EQ(engine::label_of("Smith,"), "Smith");
  EXPECT_EQ(engine::label_of(" Jo Bloggs ).;"), "Jo Bloggs");
  EXPECT_EQ(engine::label_of("(Jo"), "(Jo");  // only trailing punctuation goes
}

// Builds the PDFs, origin boxes and queries for the search tests. A test writes a file, takes an
// origin box from the text layer with `word_box` or from OCR with `scanned_word`, then passes it
// to `search`. The boxes are measured at 300 dpi and the query names the same 300; if the two
// differed, an origin would no longer lie over its word.
class SimilarSearch : public ScannedPdfTest {
 protected:
  // The box of the `nth` word (from 0) reading `text` on the page's text layer.
  engine::BBox word_box(const fs::path& pdf, int page, const std::string& text, int nth = 0) {
    for (const TextBlock& b : text_layer_blocks(pdf, page, 300)) {
      // The `&&` stops before `nth--` on other words, so only matching words count down. With nth
      // = 1 the first match lowers it to 0 and the second is returned.
      if (b.text == text && nth-- == 0) return {b.x, b.y, b.width, b.height, page};
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and an empty box goes back to the test.
    ADD_FAILURE() << "no word " << text;
    return {};
  }
  // `n` scanned pages, each naming Janet Smith twice.
  static std::vector<PageSpec> scanned_letters(int n) {
    // Each page holds "Janet" on two separate lines, so a page gives two matches, or one where the
    // other is the origin.
    PageSpec p;
    p.image = {{72, 150, 28, "Letter to Janet Smith"}, {72, 220, 28, "Signed Janet Smith"}};
    return std::vector<PageSpec>(static_cast<size_t>(n), p);
  }
  // The box of the first word `text` that OCR reads on page 1 (which caches the page).
  std::optional<engine::BBox> scanned_word(const fs::path& pdf, const std::string& text) {
    for (const TextBlock& b : ocr_text_blocks(ocr, pdf, 1, 300)) {
      if (b.text == text) return engine::BBox{b.x, b.y, b.width, b.height, 1};
    }
    // Nothing is returned when OCR misreads the word, so callers assert the result before they
    // dereference it.
    return std::nullopt;
  }
  // The smallest box around both, for an origin of several words: x 100–150 and x 160–240 give x
  // 100, width 140. The page number is taken from `a`, so both must lie on one page.
  static engine::BBox join(const engine::BBox& a, const engine::BBox& b) {
    const int64_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.x2(), b.x2()) - x, std::max(a.y2(), b.y2()) - y, a.page_number};
  }
  // The budget is given afresh on each call, while pages that OCR has already read stay cached
  // between the calls of one test.
  engine::SimilarMatches search(const fs::path& pdf, int pages, const engine::BBox& box, int page,
                                bool ignore_case = false, int budget = engine::kOcrPageBudget) {
    engine::SimilarQuery q{pdf, pages, box, page, 300, budget, ignore_case};
    return find_similar_occurrences(&ocr, q);
  }
  // Lists a page once per box, not once per match: a match wrapped over two lines puts its page in
  // twice.
  static std::vector<int64_t> pages_of(const engine::SimilarMatches& m) {
    std::vector<int64_t> out;
    for (const auto& o : m.occurrences) out.push_back(o.page_number);
    return out;
  }
  testing::TempDir dir;
  OcrEngine ocr;
};

TEST_F(SimilarSearch, WholeWordsExactOrCaseFoldedWithWrappedMatches) {
  // The wrapped pair stands 15 points apart and must match; the pair at 300 and 400 is too far
  // apart to be one occurrence. "Smithson" guards against matching part of a word.
  const fs::path pdf =
      write("letter.pdf", {PageSpec{{{72, 100, 12, "Sam Smith wrote to Sample Ltd about Sam Smith, again."},
                                     {72, 130, 12, "A later line names SAM SMITH in capitals, and then Sam"},
                                     {72, 145, 12, "Smith on a wrapped line, with Smithson nearby."},
                                     {72, 300, 12, "A paragraph that ends with Sam"},
                                     {72, 400, 12, "Smith far below is not the same occurrence."}}},
                           PageSpec{{{72, 100, 12, "Page two: (Sam Smith) and Sam Smithson."}}}});
  // `word_box` compares the raw text, so "Smith" skips "Smith," and both boxes come from the first
  // name on the line.
  const engine::BBox origin = join(word_box(pdf, 1, "Sam"), word_box(pdf, 1, "Smith"));
  const engine::SimilarMatches exact = search(pdf, 2, origin, 1);
  EXPECT_EQ(exact.origin_string, "Sam Smith");
  EXPECT_FALSE(exact.refusal);
  EXPECT_TRUE(exact.fully_searched());
  // "Sam Smith," on line 1; the wrapped one (two boxes); page 2's bracketed one.
  EXPECT_EQ(pages_of(exact), (std::vector<int64_t>{1, 1, 1, 2}));
  // Occurrences come in reading order: index 0 is "Sam Smith," on the first line, so 1 and 2 are
  // the two halves of the wrapped match.
  const auto& wrap_top = exact.occurrences[1].bbox;
  const auto& wrap_bottom = exact.occurrences[2].bbox;
  EXPECT_LT(wrap_top.y2(), wrap_bottom.y2());
  EXPECT_GT(wrap_top.x, wrap_bottom.x) << "the wrapped match starts at the end of its line";
  // The wrapped "Smith" starts at the left margin too, as the origin does, so x alone cannot tell
  // them apart; the height check does.
  for (const auto& o : exact.occurrences) {
    EXPECT_FALSE(o.bbox.x == origin.x && o.page_number == 1 && o.bbox.y < origin.y2()) << "the origin itself";
  }

  const engine::SimilarMatches folded = search(pdf, 2, origin, 1, true);
  EXPECT_EQ(folded.count(), exact.count() + 1) << "the capitals join, nothing else";
  EXPECT_EQ(folded.to_json()["count"], folded.count());
}

TEST_F(SimilarSearch, AnAddressInAngleBracketsFindsItsBareAndDifferentlyCasedForms) {
  const fs::path pdf = write("mail.pdf", {PageSpec{{{72, 100, 12, "From: Leah Khan <leah.khan@example.com>"},
                                                    {72, 130, 12, "Reply to leah.khan@example.com or to"},
                                                    {72, 160, 12, "Leah.Khan@Example.com, whichever is easier."}}}});
  const engine::SimilarMatches exact = search(pdf, 1, word_box(pdf, 1, "<leah.khan@example.com>"), 1);
  EXPECT_FALSE(exact.refusal);
  EXPECT_EQ(exact.count(), 1) << "the bare address: brackets are not part of it";
  const engine::SimilarMatches folded = search(pdf, 1, word_box(pdf, 1, "<leah.khan@example.com>"), 1, true);
  EXPECT_EQ(folded.count(), 2) << "and, case aside, the capitalised one";
}

TEST_F(SimilarSearch, AnEmptySelectionRefusesAndNamesNothing) {
  const fs::path pdf = write("one.pdf", {PageSpec{{{72, 100, 12, "Report dated 2022-09-08 by Smith, the author."}}}});
  // At 300 dpi the only line, 100 points down, lies near y 417, far above this box at y 2500.
  const engine::BBox blank{1500, 2500, 300, 200, 1};
  const engine::SimilarMatches m = search(pdf, 1, blank, 1);
  EXPECT_EQ(m.refusal, std::optional<std::string>(engine::kNoTextInSelection));
  EXPECT_FALSE(m.fully_searched());
  // The naming call has no refusal to return, so an empty string stands for no text under the box.
  EXPECT_EQ(resolve_selection_string(&ocr, pdf, blank, 1, 300), "");

  engine::BBox part = word_box(pdf, 1, "2022-09-08");
  part.width = part.width * 7 / 10;  // over "2022-09" only: the word is the unit
  EXPECT_EQ(resolve_selection_string(&ocr, pdf, part, 1, 300), "2022-09-08");
  // The word must be asked for with its comma, as the text layer holds it; the name that comes
  // back has lost it.
  EXPECT_EQ(resolve_selection_string(&ocr, pdf, word_box(pdf, 1, "Smith,"), 1, 300), "Smith");
}

// The order matters: `scanned_word` caches page 1 before the first search, and that search caches
// page 2 for the second.
TEST_F(SimilarSearch, ScannedPagesSpendTheBudgetAndReportWhatWasNotSearched) {
  std::vector<PageSpec> pages = scanned_letters(4);
  const fs::path pdf = write("scan.pdf", pages);
  const std::optional<engine::BBox> origin = scanned_word(pdf, "Janet");
  ASSERT_TRUE(origin) << "OCR reads the scanned word";
  // Page 1 is cached now; a budget of one reads page 2 and leaves 3 and 4.
  engine::SimilarMatches m = search(pdf, 4, *origin, 1, false, 1);
  EXPECT_FALSE(m.refusal);
  EXPECT_TRUE(m.origin_from_ocr);
  // Page 1 is listed although it came from the cache: the list tells which pages rest on OCR, not
  // which ones spent the budget.
  EXPECT_EQ(m.pages_read_by_ocr, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m.pages_not_searched, (std::vector<int64_t>{3, 4}));
  EXPECT_FALSE(m.fully_searched());
  // Page 1 gives one match, its other "Janet" being the origin; page 2 gives both.
  EXPECT_EQ(pages_of(m), (std::vector<int64_t>{1, 2, 2}));
  // Cached pages are free: the same budget now reaches page 3, not 4.
  m = search(pdf, 4, *origin, 1, false, 1);
  EXPECT_EQ(m.pages_read_by_ocr, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(m.pages_not_searched, (std::vector<int64_t>{4}));
}

TEST_F(SimilarSearch, ScannedPagesReadTogetherGiveEveryPageOnceAndInOrder) {
  std::vector<PageSpec> pages = scanned_letters(5);
  // Index 2 is page 3, a typed page between scanned ones, so the results must be put in order
  // across both kinds of page.
  pages[2] = PageSpec{{{72, 150, 12, "A typed page naming Janet Smith once."}}};
  const fs::path pdf = write("scan.pdf", pages);
  const std::optional<engine::BBox> origin = scanned_word(pdf, "Janet");
  ASSERT_TRUE(origin);
  // Taken after `scanned_word` has read page 1, so that run is left out of the difference.
  const size_t runs_before = ocr.runs();
  const engine::SimilarMatches m = search(pdf, 5, *origin, 1);
  EXPECT_EQ(ocr.runs() - runs_before, 3u) << "pages 2, 4 and 5, once each; page 3 has a text layer";
  EXPECT_EQ(m.pages_read_by_ocr, (std::vector<int64_t>{1, 2, 4, 5}));
  EXPECT_TRUE(m.pages_not_searched.empty());
  // Page 3 names her once, and page 1 has one left beside the origin; the other scanned pages give
  // two each.
  EXPECT_EQ(pages_of(m), (std::vector<int64_t>{1, 2, 2, 3, 4, 4, 5, 5}));
}

TEST_F(SimilarSearch, AScannedOriginWithoutAnEngineIsRefusedAsUnavailable) {
  PageSpec scanned;
  scanned.image = {{72, 150, 28, "Invoice for Janet Smith"}};
  const fs::path pdf = write("scan.pdf", {scanned});
  // Without an engine the search still returns a result and puts the reason in `refusal`.
  const engine::SimilarMatches m = find_similar_occurrences(nullptr, {pdf, 1, {72, 100, 400, 200, 1}, 1});
  EXPECT_EQ(m.refusal, std::optional<std::string>(engine::kOcrUnavailable));
  // Here an empty string already means no text, so a missing engine has to be thrown to be told
  // apart from it.
  EXPECT_THROW(resolve_selection_string(nullptr, pdf, {72, 100, 400, 200, 1}, 1, 300), OcrUnavailableError);
}

}  // namespace
}  // namespace velloran::detector
