// Reading scanned pages ahead of the detector: the detector finds the same
// words and proposes the same boxes as when it reads each page itself, no
// page is read twice, and a prefetch stopped early leaves no engine running.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "detector/ocr.h"
#include "detector/ocr_prefetch.h"
#include "detector/pii_detector.h"
#include "unit/detector/scanned_pdf_test_base.h"

namespace velloran::detector {
namespace {

using fixtures::PageSpec;

// Child processes of this test process (the engine runs as one).
int children() {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, name, state, ppid;
    if (stat >> pid >> name >> state >> ppid && ppid == me) ++n;
  }
  ::closedir(proc);
  return n;
}

std::vector<std::string> described(const std::vector<engine::PiiPage>& pages) {
  std::vector<std::string> out;
  for (const engine::PiiPage& p : pages) {
    for (const engine::PiiMatch& m : p.matches) {
      std::string d =
          std::to_string(p.page_number) + " " + m.pii_type + " " + m.text + " " + std::to_string(m.should_redact);
      if (m.bbox) {
        d += " " + std::to_string(m.bbox->x) + "," + std::to_string(m.bbox->y) + "," + std::to_string(m.bbox->width) +
             "," + std::to_string(m.bbox->height);
      }
      out.push_back(d);
    }
  }
  return out;
}

std::string texts_of(const std::vector<TextBlock>& words) {
  std::string out;
  for (const TextBlock& w : words) {
    out += w.text + "@" + std::to_string(w.x) + "," + std::to_string(w.y) + " ";
  }
  return out;
}

class OcrAhead : public ScannedPdfTest {
 protected:
  std::filesystem::path scans(int pages) {
    std::vector<PageSpec> spec;
    for (int i = 1; i <= pages; ++i) {
      PageSpec p;
      p.image = {{72, 150, 16, "Please write to jo.smith" + std::to_string(i) + "@example.org today."},
                 {72, 200, 16, "Or call 07912 34567" + std::to_string(i % 10) + " after lunch."}};
      spec.push_back(p);
    }
    spec.push_back(PageSpec{{{72, 150, 12, "A typed page with jane.doe@example.com on it, and more words."}}});
    return write("scans.pdf", spec);
  }

  // `count` scanned one-page documents, each naming an address.
  std::vector<std::filesystem::path> singles(int count) {
    std::vector<std::filesystem::path> documents;
    for (int d = 0; d < count; ++d) {
      PageSpec p;
      p.image = {{72, 150, 16, "Document " + std::to_string(d) + " for jo.smith@example.org"}};
      documents.push_back(write("single" + std::to_string(d) + ".pdf", {p}));
    }
    return documents;
  }
};

TEST_F(OcrAhead, TheDetectorFindsWhatItWouldHaveReadItselfAndNoPageIsReadTwice) {
  const std::filesystem::path pdf = scans(4);
  PiiOptions o;
  o.phone_region = "GB";

  // Alone: each page read by the detector's own thread, one after another.
  auto alone = std::make_shared<OcrEngine>();
  alone->prepare();
  std::vector<engine::PiiPage> expected;
  for (int page = 1; page <= 5; ++page) {
    const PagePIIResult r = PIIDetector(o, alone).detect_in_page(pdf, page);
    expected.push_back({page, r.matches});
  }
  ASSERT_EQ(alone->runs(), 4u);

  auto shared = std::make_shared<OcrEngine>();
  shared->prepare();
  const std::vector<engine::PiiPage> found = PIIDetector(o, shared).detect_in_document(pdf, {}, nullptr);
  EXPECT_EQ(described(found), described(expected));
  EXPECT_EQ(described(found).size(), 9u) << "an address and a number on each scan, the typed address";
  EXPECT_EQ(shared->runs(), 4u) << "each scanned page once, the typed page never";
}

TEST_F(OcrAhead, AStoppedPrefetchLeavesNoEngineRunning) {
  const std::filesystem::path pdf = scans(6);
  const int before = children();
  {
    OcrPrefetch ahead(&ocr, pdf, 7, 300);
    ahead.after_page(1);
    EXPECT_EQ(ahead.helpers(), 0u) << "page 1 was not read by OCR";
    ocr_text_blocks(ocr, pdf, 1, 300);
    const size_t first = ocr.runs();
    ahead.after_page(1);
    ASSERT_GE(ahead.helpers(), 1u);
    // Give the helpers time to start an engine run, then stop them mid-document.
    for (int i = 0; i < 200 && ocr.runs() == first; ++i) ::usleep(10000);
  }
  EXPECT_EQ(children(), before);
  EXPECT_LT(ocr.runs(), 6u) << "stopped before reading every page";
  // A reading in hand when it stopped was finished and kept whole, never left half-written.
  size_t cached = 0;
  for (int page = 1; page <= 7; ++page) cached += ocr_cache_has(ocr, pdf, page, 300) ? 1 : 0;
  EXPECT_EQ(cached, ocr.runs());
}

TEST_F(OcrAhead, HelpersOfTwoReadAheadsRunOneEngineFewerThanTheCoresBetweenThem) {
  const int limit = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) - 1;
  std::vector<PageSpec> pages(static_cast<size_t>(3 * (limit + 1)));
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i].image = {{72, 150, 16, "Page " + std::to_string(i + 1) + " for jo.smith@example.org"}};
  }
  const std::filesystem::path a = write("a.pdf", pages), b = write("b.pdf", pages);
  const int count = static_cast<int>(pages.size());
  int most = 0;
  {
    // Two Matters' documents at once, their callers busy elsewhere.
    OcrPrefetch first(&ocr, a, count, 300), second(&ocr, b, count, 300);
    first.before_page(1);
    second.before_page(1);
    ASSERT_GT(static_cast<int>(first.helpers() + second.helpers()), limit) << "more helpers than engines";
    // Watched until more pages were read than engines may run at once: a
    // helper's engine, once done, lets the next one go.
    ASSERT_TRUE(velloran::testing::eventually(
        [&] {
          most = std::max(most, children());
          return ocr.runs() >= static_cast<size_t>(limit + 2);
        },
        std::chrono::seconds(120), std::chrono::milliseconds(5)));
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, limit);
}

TEST_F(OcrAhead, AScannedFirstPageStartsTheHelpersBeforeItIsRead) {
  const std::filesystem::path typed =
      write("typed.pdf", {PageSpec{{{72, 150, 12, "A typed page with many words on it."}}},
                          PageSpec{{{72, 150, 12, "And a second typed page here."}}}});
  {
    OcrPrefetch ahead(&ocr, typed, 2, 300);
    ahead.before_page(1);
    EXPECT_EQ(ahead.helpers(), 0u) << "a text layer stands alone";
  }
  EXPECT_EQ(ocr.runs(), 0u);

  const std::filesystem::path pdf = scans(3);  // three scans, then a typed page
  {
    OcrPrefetch ahead(&ocr, pdf, 4, 300);
    ahead.before_page(2);
    EXPECT_EQ(ahead.helpers(), 0u) << "only a document's first page is looked at before it is read";
    ahead.before_page(1);
    ASSERT_GE(ahead.helpers(), 1u);
    // The caller reads page 1 while a helper reads page 2 (the caller's next
    // own page depends on the number of cores).
    ocr_text_blocks(ocr, pdf, 1, 300);
    ASSERT_TRUE(velloran::testing::eventually([&] { return ocr_cache_has(ocr, pdf, 2, 300); }));
  }
  size_t read = 0;
  for (int page = 1; page <= 4; ++page) read += ocr_cache_has(ocr, pdf, page, 300) ? 1 : 0;
  EXPECT_EQ(ocr.runs(), read) << "no page read twice";
}

TEST_F(OcrAhead, ARunsNextDocumentsAreReadAheadFromItsStart) {
  const std::vector<std::filesystem::path> documents = singles(5);
  std::vector<std::string> alone;
  {
    OcrEngine own;
    own.prepare();
    for (const auto& pdf : documents) alone.push_back(texts_of(ocr_text_blocks(own, pdf, 1, 300)));
  }
  DocumentsReadAhead ahead(&ocr, documents, 300);
  ASSERT_GE(ahead.helpers(), 1u) << "started with the run, not after its first document";
  // The second document is read while the run has not finished the first.
  ASSERT_TRUE(velloran::testing::eventually([&] { return ocr_cache_has(ocr, documents[1], 1, 300); }));
  std::vector<std::string> read;
  for (size_t d = 0; d < documents.size(); ++d) {
    read.push_back(texts_of(ocr_text_blocks(ocr, documents[d], 1, 300)));
    ahead.document_done(d);
  }
  EXPECT_EQ(read, alone);
  EXPECT_EQ(ocr.runs(), documents.size()) << "each document's page once, by the run or ahead of it";
}

TEST_F(OcrAhead, DocumentsTheRunReadsWithoutOcrAreNeverReadAhead) {
  const std::vector<std::filesystem::path> scanned = singles(4);
  std::vector<std::filesystem::path> given;
  for (size_t d = 0; d < scanned.size(); ++d) given.push_back(d % 2 == 0 ? scanned[d] : std::filesystem::path());
  {
    DocumentsReadAhead none(&ocr, {scanned[0], {}, {}}, 300);
    EXPECT_EQ(none.helpers(), 0u) << "nothing after the first document to read";
  }
  {
    DocumentsReadAhead ahead(&ocr, given, 300);
    ASSERT_GE(ahead.helpers(), 1u);
    for (size_t d = 0; d < given.size(); ++d) {
      if (!given[d].empty()) ocr_text_blocks(ocr, given[d], 1, 300);
      ahead.document_done(d);
    }
  }
  for (size_t d = 0; d < given.size(); ++d) {
    EXPECT_EQ(ocr_cache_has(ocr, scanned[d], 1, 300), !given[d].empty()) << "document " << d;
  }
  EXPECT_EQ(ocr.runs(), 2u);
}

TEST_F(OcrAhead, ADocumentGoneBeforeItIsReadAheadIsLeftToTheRun) {
  // Deleted between the run's listing and its reading: the helper that meets
  // it gives it up and goes on to the next, and the run decides what it means.
  const std::vector<std::filesystem::path> documents = singles(4);
  std::filesystem::remove(documents[1]);
  {
    DocumentsReadAhead ahead(&ocr, documents, 300);
    ASSERT_GE(ahead.helpers(), 1u);
    for (size_t d = 0; d < documents.size(); ++d) {
      if (d != 1) ocr_text_blocks(ocr, documents[d], 1, 300);
      ahead.document_done(d);
    }
  }
  EXPECT_FALSE(ocr_cache_has(ocr, documents[1], 1, 300));
  EXPECT_EQ(ocr.runs(), 3u) << "the other documents' pages once each";
}

}  // namespace
}  // namespace velloran::detector
