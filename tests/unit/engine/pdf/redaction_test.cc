#include "engine/redaction.h"

#include <gtest/gtest.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio>
#include <memory>

#include "engine/errors.h"
#include "engine/redactor.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::engine {
namespace {

namespace fs = std::filesystem;

// Text of one page by an extractor that is not ours.
std::string pdftotext(const fs::path& pdf, int page) {
  std::string cmd = "pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                    pdf.string() + "' - 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), &pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::string info(const fs::path& pdf, const char* key) {
  std::string cmd = "pdfinfo '" + pdf.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), &pclose);
  char line[1024];
  std::string prefix = std::string(key) + ":";
  while (p && fgets(line, sizeof line, p.get())) {
    std::string l(line);
    if (l.rfind(prefix, 0) == 0) {
      size_t start = l.find_first_not_of(' ', prefix.size());
      return l.substr(start, l.find_last_not_of("\r\n") - start + 1);
    }
  }
  return "";
}

// What a page of the output holds: fonts, annotations, images.
struct PageParts {
  int fonts = 0;
  int images = 0;
  int annotations = 0;
  float width = 0;  // media box, points
  float height = 0;
};

PageParts page_parts(const fs::path& pdf, int page) {
  PageParts parts;
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  pdf_document* doc = pdf_open_document(ctx, pdf.c_str());
  pdf_obj* p = pdf_lookup_page_obj(ctx, doc, page - 1);
  pdf_obj* res = pdf_dict_get_inheritable(ctx, p, PDF_NAME(Resources));
  parts.fonts = pdf_dict_len(ctx, pdf_dict_get(ctx, res, PDF_NAME(Font)));
  pdf_obj* xobjects = pdf_dict_get(ctx, res, PDF_NAME(XObject));
  for (int i = 0; i < pdf_dict_len(ctx, xobjects); ++i) {
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, xobjects, i), PDF_NAME(Subtype)), PDF_NAME(Image))) {
      ++parts.images;
    }
  }
  parts.annotations = pdf_array_len(ctx, pdf_dict_get(ctx, p, PDF_NAME(Annots)));
  fz_rect box = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, p, PDF_NAME(MediaBox)));
  parts.width = box.x1 - box.x0;
  parts.height = box.y1 - box.y0;
  pdf_drop_document(ctx, doc);
  fz_drop_context(ctx);
  return parts;
}

class Redaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELLORAN_WORKSPACE_ROOT", (dir.path() / "v" / "workspace").c_str(), 1);
    fixtures::DocSpec spec;
    spec.title = "Case file";
    spec.author = "A. Clerk";
    spec.keywords = "private keywords";
    for (int i = 1; i <= 6; ++i) {
      fixtures::PageSpec page;
      page.text.push_back({72, 100, 14, "Boxed" + std::to_string(i) + " hidden@example.org"});
      page.text.push_back({72, 700, 14, "Elsewhere" + std::to_string(i) + " unboxed text"});
      if (i == 2) page.link_uri = "https://example.org/";
      spec.pages.push_back(page);
    }
    fixtures::write_pdf(source, spec);
  }

  Manifest manifest_for(std::map<int64_t, std::vector<BBox>> boxes) {
    std::vector<PageCandidates> pages;
    for (const auto& [page, list] : boxes) {
      PageCandidates pc{page, 2480, 3508, {}, std::nullopt};
      for (const BBox& b : list) {
        Candidate c;
        c.bbox = b;
        c.category = CandidateCategory::kEmail;
        c.status = CandidateStatus::kAccepted;
        pc.candidates.push_back(c);
      }
      pages.push_back(pc);
    }
    return build_manifest(source, pages);
  }

  testing::TempDir dir;
  fs::path source = dir.path() / "case.pdf";
  fs::path output = dir.path() / "out" / "case_redacted.pdf";
};

TEST_F(Redaction, NoCharacterOfARasterisedPageSurvivesWhileCopiedPagesKeepTheirText) {
  // Boxes over the first line of pages 2 and 5 only.
  Manifest m = manifest_for({{2, {{250, 350, 1700, 120, 2}}}, {5, {{250, 350, 1700, 120, 5}}}});
  RedactionResult r = apply_redaction(m, output);
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.pages_rasterised, 2);
  EXPECT_EQ(r.pages_copied, 4);
  EXPECT_EQ(r.total_redactions, 2);
  EXPECT_EQ(r.output_sha256, compute_sha256(output));
  for (int page = 1; page <= 6; ++page) {
    std::string text = pdftotext(output, page);
    bool rasterised = page == 2 || page == 5;
    if (rasterised) {
      EXPECT_EQ(text.find_first_not_of(" \n\f"), std::string::npos) << "page " << page << ": " << text;
      PageParts parts = page_parts(output, page);
      EXPECT_EQ(parts.fonts, 0);
      EXPECT_EQ(parts.annotations, 0);
      EXPECT_EQ(parts.images, 1);
    } else {
      EXPECT_NE(text.find("Boxed" + std::to_string(page)), std::string::npos) << page;
      EXPECT_NE(text.find("Elsewhere" + std::to_string(page)), std::string::npos) << page;
    }
  }
  EXPECT_EQ(pdftotext(source, 2).find("Boxed2") != std::string::npos, true);  // the source is untouched
}

TEST_F(Redaction, DocumentInformationKeepsTitleAndAuthorOnly) {
  RedactionResult r = apply_redaction(manifest_for({{1, {{10, 10, 20, 20, 1}}}}), output);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(info(output, "Title"), "Case file");
  EXPECT_EQ(info(output, "Author"), "A. Clerk");
  EXPECT_EQ(info(output, "Keywords"), "");
  EXPECT_EQ(info(source, "Keywords"), "private keywords");
  EXPECT_EQ(info(output, "Producer"), kProducerTag);
  EXPECT_EQ(info(output, "Pages"), "6");
  // The rasterised page has the source page's size in points.
  PageParts first = page_parts(output, 1);
  EXPECT_EQ(first.images, 1);
  EXPECT_NEAR(first.width, 595.28, 0.01);
  EXPECT_NEAR(first.height, 841.89, 0.01);
}

TEST_F(Redaction, NothingToRedactCopiesTheSourceByteForByte) {
  Manifest m = build_manifest(source, {{1, 2480, 3508, {}, std::nullopt}});
  EXPECT_EQ(m.total_redactions(), 0);
  RedactionResult r = apply_redaction(m, output);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.pages_rasterised, 0);
  EXPECT_EQ(r.pages_copied, 6);
  EXPECT_EQ(testing::read_file(output), testing::read_file(source));
  EXPECT_EQ(fs::last_write_time(output), fs::last_write_time(source));
  EXPECT_NE(info(output, "Producer"), kProducerTag);
}

TEST_F(Redaction, AMalformedBoxIsRefusedBeforeAnyWork) {
  Manifest m = manifest_for({{3, {{5, 5, 10, 10, 3}, {7, 8, 0, 10, 3}}}});
  try {
    apply_redaction(m, output);
    FAIL();
  } catch (const RedactionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Malformed bbox on page 3, entry 1: width=0 height=10 (x=7, y=8, category=email). Reset or redraw "
              "this candidate and re-run redaction.");
  }
  EXPECT_FALSE(fs::exists(output.parent_path()));
}

TEST_F(Redaction, AnUnreadableSourceIsARedactionError) {
  Manifest m = manifest_for({{1, {{5, 5, 10, 10, 1}}}});
  testing::write_file(source, "not a pdf");
  try {
    apply_redaction(m, output);
    FAIL();
  } catch (const RedactionError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read source PDF: case.pdf");
  }
}

TEST_F(Redaction, ValidationChecksTheSourceTheOutputAndThePageCount) {
  Manifest m = manifest_for({{2, {{5, 5, 10, 10, 2}}}});
  ASSERT_TRUE(apply_redaction(m, output).success);
  ValidationResult ok = validate_output(source, output, m);
  EXPECT_TRUE(ok.is_valid);
  EXPECT_EQ(ok.checks_passed, (std::vector<std::string>{"original_sha256_matches_manifest", "redacted_pdf_valid",
                                                        "page_count_matches"}));

  fixtures::write_simple_pdf(source, 6, "edited after the manifest");
  ValidationResult edited = validate_output(source, output, m);
  EXPECT_FALSE(edited.is_valid);
  EXPECT_EQ(edited.checks_failed, (std::vector<std::string>{"original_sha256_mismatch"}));

  ValidationResult missing = validate_output(source, dir.path() / "nothing.pdf", m);
  ASSERT_EQ(missing.checks_failed.size(), 3u);
  EXPECT_EQ(missing.checks_failed[1].rfind("redacted_pdf_invalid: ", 0), 0u);
  EXPECT_EQ(missing.checks_failed[2], "page_count_mismatch: original=6, redacted=0");
  EXPECT_EQ(missing.redacted_sha256, "");

  EXPECT_THROW(validate_output(dir.path() / "gone.pdf", output, m), ValidationError);
}

TEST_F(Redaction, ManifestTakesAcceptedAndResizedBoxesWithTheirLabels) {
  auto make = [](CandidateCategory cat, CandidateStatus status, int64_t x) {
    Candidate c;
    c.bbox = {x, 10, 20, 20, 1};
    c.category = cat;
    c.status = status;
    c.tags = {"s40(2)"};
    c.operator_reason = "Caf\xC3\xA9 owner's number";
    return c;
  };
  PageCandidates page{1, 2480, 3508,
                      {make(CandidateCategory::kPhone, CandidateStatus::kAccepted, 1),
                       make(CandidateCategory::kPhone, CandidateStatus::kRejected, 2),
                       make(CandidateCategory::kCredential, CandidateStatus::kResized, 3),
                       make(CandidateCategory::kEmail, CandidateStatus::kPending, 4)},
                      std::nullopt};
  Manifest m = build_manifest(source, {page, {2, 2480, 3508, {}, std::nullopt}});
  ASSERT_EQ(m.entries_by_page.size(), 1u);
  const auto& entries = m.entries_by_page.at(1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label_text, "[PHONE REDACTED]");
  EXPECT_EQ(entries[1].label_text, "[REDACTED]");
  EXPECT_EQ(m.original_sha256, compute_sha256(source));
  std::string text = manifest_json_text(m);
  EXPECT_EQ(text.rfind("{\"document_path\": \"", 0), 0u);
  EXPECT_NE(text.find("\"tags\": [\"s40(2)\"], \"operator_reason\": \"Caf\\u00e9 owner's number\""), std::string::npos)
      << text;
}

TEST(Redactor, BoxesArePaintedWithBothCornersIncludedAndClipped) {
  RgbImage image{10, 6, std::vector<uint8_t>(10 * 6 * 3, 255)};
  paint_boxes(image, {{2, 1, 3, 2, 1, 6}, {8, 4, 50, 50, 1, 2500}});
  auto black = [&](int x, int y) { return image.pixels[(static_cast<size_t>(y) * 10 + x) * 3] == 0; };
  EXPECT_TRUE(black(2, 1));
  EXPECT_TRUE(black(5, 3));   // (x + width, y + height) is painted
  EXPECT_FALSE(black(6, 3));
  EXPECT_FALSE(black(1, 1));
  EXPECT_TRUE(black(9, 5));   // clipped at the image's edge
  EXPECT_FALSE(black(7, 5));
}

}  // namespace
}  // namespace velloran::engine
