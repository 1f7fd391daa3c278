// Page words from real PDFs: the text layer, OCR of scanned pages through
// the cache, and the outcomes recorded for each page.
#include <gtest/gtest.h>

#include "detector/ocr.h"
#include "detector/text_layer.h"
#include "engine/ocr_outcomes.h"
#include "engine/pdf_render.h"
#include "engine/redaction.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"
#include "unit/detector/scanned_pdf_test_base.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;
using fixtures::PageSpec;

std::vector<std::string> texts(const std::vector<TextBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.text);
  return out;
}

using PageText = ScannedPdfTest;

TEST_F(PageText, WordsAndBoxesLineUpWithTheDrawnText) {
  // 20 pt text at (72 pt, baseline 100 pt): at 300 dpi x = 300 px.
  fs::path pdf = write("words.pdf", {PageSpec{{{72, 100, 20, "Hello  world 42"}, {72, 200, 20, "Second line"}}}});
  auto blocks = text_layer_blocks(pdf, 1, 300);
  ASSERT_EQ(texts(blocks), (std::vector<std::string>{"Hello", "world", "42", "Second", "line"}));
  const TextBlock& hello = blocks[0];
  EXPECT_NEAR(hello.x, 300, 6);
  // The glyphs sit above the baseline at 100 pt (416 px) and below about 80 pt.
  EXPECT_LT(hello.y, 416);
  EXPECT_GT(hello.y, 300);
  EXPECT_GT(hello.y + hello.height, 400);
  EXPECT_LT(hello.y + hello.height, 440);
  ASSERT_TRUE(hello.char_spans);
  EXPECT_EQ(hello.char_spans->size(), 5u);
  EXPECT_LT(blocks[1].x, blocks[2].x);
  EXPECT_GT(blocks[3].y, blocks[0].y + 300);
  EXPECT_TRUE(text_layer_blocks(pdf, 2, 300).empty());
  EXPECT_TRUE(text_layer_blocks(pdf, 0, 300).empty());
  EXPECT_TRUE(text_layer_blocks(dir.path() / "missing.pdf", 1, 300).empty());
}

// The words a thread read are kept for the detectors after it; a file
// changed or replaced since, or another dpi, is read anew.
TEST_F(PageText, KeptWordsNeverOutliveTheFileTheyWereReadFrom) {
  const fs::path pdf = write("kept.pdf", {PageSpec{{{72, 100, 20, "first draft"}}}});
  EXPECT_EQ(texts(text_layer_blocks(pdf, 1, 300)), (std::vector<std::string>{"first", "draft"}));
  EXPECT_EQ(texts(text_layer_blocks(pdf, 1, 300)), (std::vector<std::string>{"first", "draft"}));
  write("kept.pdf", {PageSpec{{{72, 100, 20, "final version sent"}}}});  // rewritten in place
  EXPECT_EQ(texts(text_layer_blocks(pdf, 1, 300)), (std::vector<std::string>{"final", "version", "sent"}));
  const fs::path other = write("other.pdf", {PageSpec{{{72, 100, 20, "final VERSION sent"}}}});
  fs::rename(other, pdf);  // the same size, replaced by a rename
  EXPECT_EQ(texts(text_layer_blocks(pdf, 1, 300)), (std::vector<std::string>{"final", "VERSION", "sent"}));
  const int64_t at_300 = text_layer_blocks(pdf, 1, 300)[0].x;
  EXPECT_NEAR(text_layer_blocks(pdf, 1, 150)[0].x, at_300 / 2, 2);  // boxes at the dpi asked for
  fs::remove(pdf);
  EXPECT_TRUE(text_layer_blocks(pdf, 1, 300).empty());  // gone: nothing from the kept words
}

TEST_F(PageText, FiveTextWordsNeedNoOcr) {
  fs::path pdf = write("five.pdf", {PageSpec{{{72, 100, 14, "one two three four five"}}}});
  engine::OcrOutcomeScope scope;
  size_t runs = ocr.runs();
  auto page = extract_text_blocks(pdf, 1, 300, &ocr);
  EXPECT_EQ(page.blocks.size(), 5u);
  EXPECT_TRUE(page.has_native_text_layer);
  EXPECT_EQ(ocr.runs(), runs);
  EXPECT_EQ(scope.outcome(pdf.string(), 1), "not_needed");
}

TEST_F(PageText, AScannedPageIsReadByOcrOnceAndThenFromTheCache) {
  PageSpec scanned;
  scanned.image = {{72, 150, 28, "Invoice for Janet Smith"}, {72, 220, 28, "Payment due in thirty days"}};
  scanned.text = {{72, 400, 12, "Ref"}};  // four words or fewer on the layer: OCR is tried
  fs::path pdf = write("scan.pdf", {scanned});
  engine::OcrOutcomeScope scope;
  size_t runs = ocr.runs();
  auto page = extract_text_blocks(pdf, 1, 300, &ocr);
  EXPECT_FALSE(page.has_native_text_layer);
  std::vector<std::string> words = texts(page.blocks);
  EXPECT_NE(std::find(words.begin(), words.end(), "Janet"), words.end()) << ::testing::PrintToString(words);
  EXPECT_NE(std::find(words.begin(), words.end(), "Payment"), words.end());
  EXPECT_EQ(ocr.runs(), runs + 1);
  EXPECT_EQ(scope.outcome(pdf.string(), 1), "completed");
  EXPECT_TRUE(ocr_cache_has(ocr, pdf, 1, 300));

  extract_text_blocks(pdf, 1, 300, &ocr);
  EXPECT_EQ(ocr.runs(), runs + 1);  // from the cache

  // Re-saving the file gives it a new identity: the engine runs again.
  fs::last_write_time(pdf, fs::last_write_time(pdf) + std::chrono::seconds(5));
  EXPECT_FALSE(ocr_cache_has(ocr, pdf, 1, 300));
  extract_text_blocks(pdf, 1, 300, &ocr);
  EXPECT_EQ(ocr.runs(), runs + 2);
}

// A grey page goes to the engine as grey bytes, and the engine finds the same
// words in the same boxes as in the colour form; a page with one coloured
// pixel goes as colour.
TEST_F(PageText, AGreyPageIsReadFromItsGreyFormWithTheSameWordsAndBoxes) {
  PageSpec scanned;
  scanned.image = {{72, 150, 24, "Invoice for Janet Smith, 14 Hill Road"},
                   {72, 220, 11, "Payment of 1,250.00 is due by 3 March to account 12345678."},
                   {300, 400, 9, "ref jo.smith@example.org"}};
  const engine::RgbImage image = engine::render_pdf_page(write("grey.pdf", {scanned}), 1, 300);
  const std::string grey = encode_for_ocr(image);
  ASSERT_EQ(grey.rfind("P5\n2480 3508\n255\n", 0), 0u);
  EXPECT_EQ(grey.size(), 17 + image.pixels.size() / 3);
  auto words = [&](const std::string& input) {
    ProcessResult r = ocr.run({"stdin", "stdout", "tsv"}, input, std::chrono::seconds(60), {{"OMP_THREAD_LIMIT", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    for (const TextBlock& b : parse_tesseract_tsv(r.out, 1)) {
      out.push_back(b.text + " " + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.width) +
                    "," + std::to_string(b.height));
    }
    return out;
  };
  const std::vector<std::string> from_grey = words(grey);
  EXPECT_GE(from_grey.size(), 15u);
  EXPECT_EQ(from_grey, words(encode_bmp(image)));

  engine::RgbImage tinted = image;
  tinted.pixels[3 * 1000 + 2] ^= 1;  // one pixel's blue
  EXPECT_EQ(encode_for_ocr(tinted).rfind("BM", 0), 0u);
}

TEST_F(PageText, ABlankScannedPageIsCompletedWithNoWords) {
  PageSpec blank;
  blank.image = {{72, 100, 1, " "}};
  fs::path pdf = write("blank.pdf", {blank});
  engine::OcrOutcomeScope scope;
  auto page = extract_text_blocks(pdf, 1, 300, &ocr);
  EXPECT_TRUE(page.blocks.empty());
  EXPECT_FALSE(page.has_native_text_layer);
  EXPECT_EQ(scope.outcome(pdf.string(), 1), "completed");
  EXPECT_TRUE(ocr_cache_has(ocr, pdf, 1, 300));  // the empty result is cached too
}

TEST_F(PageText, FailedOcrKeepsTheFewTextWordsAndRecordsFailure) {
  // An engine that is there but is not Tesseract.
  fs::path fake = dir.path() / "fake-tesseract";
  testing::write_file(fake, "#!/bin/sh\necho 'not an ocr engine'\n");
  fs::permissions(fake, fs::perms::owner_all);
  detector::PageText page;
  fs::path pdf = write("three.pdf", {PageSpec{{{72, 100, 14, "only three words"}}}});
  engine::OcrOutcomeScope scope;
  {
    testing::ScopedEnv engine("VELLORAN_TESSERACT", fake.string());
    OcrEngine other;
    other.prepare();
    page = extract_text_blocks(pdf, 1, 300, &other);
    EXPECT_THROW(ocr_text_blocks(other, pdf, 1, 300), OcrEngineFailedToStart);
  }
  EXPECT_EQ(texts(page.blocks), (std::vector<std::string>{"only", "three", "words"}));
  EXPECT_TRUE(page.has_native_text_layer);
  EXPECT_EQ(scope.outcome(pdf.string(), 1), "failed");
}

TEST_F(PageText, SplitAddressesOnTheLayerArriveMerged) {
  fs::path pdf = write("mail.pdf", {PageSpec{{{72, 100, 14, "Write to jo.smith@"},
                                              {210, 100, 14, "example.org"},
                                              {72, 140, 14, "or call us today please"}}}});
  auto page = extract_text_blocks(pdf, 1, 300, &ocr);
  std::vector<std::string> words = texts(page.blocks);
  ASSERT_NE(std::find(words.begin(), words.end(), "jo.smith@example.org"), words.end())
      << ::testing::PrintToString(words);
}

TEST(OcrTsv, ConfidenceThirtyIsKeptAndTwentyNineDropped) {
  std::string tsv =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
      "1\t1\t0\t0\t0\t0\t0\t0\t2480\t3508\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t29\tdropped\n"
      "5\t1\t1\t1\t1\t2\t50\t20\t0\t40\t30\t  kept \n"
      "5\t1\t1\t1\t1\t3\t90\t20\t30\t40\t96.5\t   \n";
  auto blocks = parse_tesseract_tsv(tsv, 4);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "kept");
  EXPECT_EQ(blocks[0].width, 1);
  EXPECT_EQ(blocks[0].page_number, 4);
}

TEST(OcrOutcomes, HigherRanksWinAndScopesNest) {
  engine::record_ocr_outcome("a.pdf", 1, "failed");  // no scope: nothing recorded, nothing fails
  engine::OcrOutcomeScope outer;
  engine::record_ocr_outcome("a.pdf", 1, "completed");
  engine::record_ocr_outcome("a.pdf", 1, "not_needed");
  EXPECT_EQ(outer.outcome("a.pdf", 1), "completed");
  {
    engine::OcrOutcomeScope inner;
    engine::record_ocr_outcome("a.pdf", 2, "failed");
    EXPECT_EQ(inner.outcome("a.pdf", 2), "failed");
  }
  engine::record_ocr_outcome("a.pdf", 1, "failed");
  EXPECT_EQ(outer.outcome("a.pdf", 1), "failed");
  EXPECT_FALSE(outer.outcome("a.pdf", 2));
}

}  // namespace
}  // namespace velloran::detector

namespace velloran::detector {
namespace {

// The redactor's promise, read back with this program's own extractor (the
// engine tests read it with an independent one).
TEST(RedactedOutput, RasterisedPagesHaveNoWordsLeftAndCopiedPagesKeepThem) {
  testing::TempDir dir;
  engine::set_render_log_folder(dir.path() / "v");
  fs::path source = dir.path() / "s.pdf";
  fixtures::write_pdf(source, {{PageSpec{{{72, 100, 14, "Secret one jo@example.org"}, {72, 700, 14, "Footer one"}}},
                                PageSpec{{{72, 100, 14, "Public two"}}}},
                               "",
                               "",
                               ""});
  engine::Candidate box;
  box.bbox = {280, 330, 600, 90, 1};
  box.category = engine::CandidateCategory::kEmail;
  box.status = engine::CandidateStatus::kAccepted;
  engine::Manifest m = engine::build_manifest(source, {{1, 2480, 3508, {box}, std::nullopt}});
  fs::path out = dir.path() / "o.pdf";
  ASSERT_TRUE(engine::apply_redaction(m, out).success);
  EXPECT_TRUE(text_layer_blocks(out, 1, 300).empty());  // neither under the box nor elsewhere
  EXPECT_EQ(texts(text_layer_blocks(out, 2, 300)), (std::vector<std::string>{"Public", "two"}));
  EXPECT_FALSE(text_layer_blocks(source, 1, 300).empty());
}

}  // namespace
}  // namespace velloran::detector

namespace velloran::detector {
namespace {

OcrWords words_of(size_t n) { return OcrWords(n, OcrWord{"w", 0, 0, 1, 1}); }
OcrCacheKey key(int page) { return {"/a.pdf", 1, 2, page, 300}; }

TEST(OcrCacheLimits, PagesAndWordsAreBoundedLeastRecentlyUsedFirst) {
  OcrCache cache(3, 100);
  cache.put(key(1), words_of(10));
  cache.put(key(2), words_of(10));
  cache.put(key(3), words_of(10));
  ASSERT_TRUE(cache.get(key(1)));   // page 1 becomes the most recently used
  cache.put(key(4), words_of(10));  // four pages: page 2 goes
  EXPECT_FALSE(cache.has(key(2)));
  EXPECT_TRUE(cache.has(key(1)));
  EXPECT_EQ(cache.pages(), 3u);

  cache.put(key(5), words_of(85));  // four pages, 115 words: evict 3, then 1 (least recent first)
  EXPECT_EQ(cache.words(), 95u);
  EXPECT_FALSE(cache.has(key(3)));
  EXPECT_FALSE(cache.has(key(1)));
  EXPECT_TRUE(cache.has(key(4)));

  cache.put(key(5), words_of(5));  // replacing adjusts the total
  EXPECT_EQ(cache.words(), 15u);
  cache.put(key(6), words_of(101));  // larger than the whole cache: never stored
  EXPECT_FALSE(cache.has(key(6)));
  cache.put(key(7), {});  // an empty result is a result
  EXPECT_TRUE(cache.has(key(7)));
  cache.clear();
  EXPECT_EQ(cache.words(), 0u);
}

}  // namespace
}  // namespace velloran::detector
