// The detectors on pages shaped like real disclosures (forms with label
// lines under a table, a household table, a staff register, minutes, an
// incident report, a contact list, a manual page): every real item is found
// with its verdict, and nothing else is proposed — no label, heading,
// relationship, department, event date or prose word. Each page is read
// twice, from its text layer and from a scanned copy through OCR.
#include "fixtures/document_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "detector/credential_detector.h"
#include "detector/ocr_engine.h"
#include "detector/pii_detector.h"
#include "engine/pdf_render.h"
#include "support/test_support.h"

namespace velloran::detector {
namespace {

namespace fs = std::filesystem;

class DocumentShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::set_render_log_folder(dir.path() / "v");
    ocr->prepare();
    fixtures::write_shaped_pdfs(pages, text_pdf, scan_pdf);
  }

  // A credential as its pattern alone: OCR reads a random key's characters
  // unreliably, so a scan is checked for the rule that fired, not the text.
  static std::string pattern_only(const std::string& finding) {
    return finding.rfind("credential/", 0) == 0 ? finding.substr(0, finding.find(':')) : finding;
  }

  // Every finding of a page, described as the fixtures describe them, sorted.
  std::vector<std::string> findings(const fs::path& pdf, int page) const {
    PiiOptions o;
    o.phone_region = "GB";
    o.detect_dob = o.detect_postcode = o.detect_person_name = o.detect_address = true;
    std::vector<std::string> out;
    for (const auto& m : PIIDetector(o, ocr).detect_in_page(pdf, page).matches) {
      out.push_back(m.pii_type + "/" + m.classification + "/" + (m.should_redact ? "redact" : "keep") + ":" + m.text);
    }
    for (const auto& m : CredentialDetectorImpl(300, {}, ocr).detect_in_page(pdf, page).matches) {
      out.push_back("credential/" + m.pattern_id + ":" + m.text);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void check(const fs::path& pdf, const char* how, bool credential_texts) {
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto& page = pages[i];
      const std::vector<std::string> got = findings(pdf, static_cast<int>(i + 1));
      if (credential_texts) {
        EXPECT_EQ(got, page.findings) << page.name << " (" << how << ")";
      } else {
        std::vector<std::string> a, b;
        for (const auto& f : got) a.push_back(pattern_only(f));
        for (const auto& f : page.findings) b.push_back(pattern_only(f));
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << page.name << " (" << how << ")";
      }
      for (const std::string& text : page.not_personal) {
        for (const std::string& f : got) {
          const bool proposed = f.find("/keep:") == std::string::npos;
          EXPECT_FALSE(proposed && f.substr(f.find(':') + 1) == text) << page.name << " (" << how << ") proposes " << f;
        }
      }
    }
  }

  testing::TempDir dir;
  std::shared_ptr<OcrEngine> ocr = std::make_shared<OcrEngine>();
  const std::vector<fixtures::ShapedPage> pages = fixtures::shaped_pages();
  const fs::path text_pdf = dir.path() / "shapes.pdf";
  const fs::path scan_pdf = dir.path() / "shapes-scanned.pdf";
};

TEST_F(DocumentShapes, FromTheTextLayerOnlyTheRealItemsAreProposed) { check(text_pdf, "text layer", true); }

TEST_F(DocumentShapes, FromAScanOnlyTheRealItemsAreProposed) { check(scan_pdf, "scan", false); }

}  // namespace
}  // namespace velloran::detector
