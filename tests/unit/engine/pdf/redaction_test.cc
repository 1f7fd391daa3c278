#include "engine/redaction.h"

#include <gtest/gtest.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine/output_inspection.h"
#include "engine/pdf_render.h"
#include "engine/redactor.h"
#include "engine_types/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::engine {
namespace {

namespace fs = std::filesystem;

// Text of one page by an extractor that is not ours.
std::string pdftotext(const fs::path& pdf, int page) {
  std::string cmd = "pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + pdf.string() +
                    "' - 2>/dev/null";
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

// The colour space of the one image a rasterised page shows.
std::string image_colour_space(const fs::path& pdf, int page) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  pdf_document* doc = pdf_open_document(ctx, pdf.c_str());
  pdf_obj* res = pdf_dict_get_inheritable(ctx, pdf_lookup_page_obj(ctx, doc, page - 1), PDF_NAME(Resources));
  pdf_obj* image = pdf_dict_get_val(ctx, pdf_dict_get(ctx, res, PDF_NAME(XObject)), 0);
  const std::string name = pdf_to_name(ctx, pdf_dict_get(ctx, image, PDF_NAME(ColorSpace)));
  pdf_drop_document(ctx, doc);
  fz_drop_context(ctx);
  return name;
}

class Redaction : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::set_render_log_folder(dir.path() / "v");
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

TEST_F(Redaction, DocumentInformationIsTheProducerAndTheCreationDateOnly) {
  RedactionResult r = apply_redaction(manifest_for({{1, {{10, 10, 20, 20, 1}}}}), output);
  ASSERT_TRUE(r.success);
  // Title, Author and Keywords were never reviewed: they do not leave.
  EXPECT_EQ(info(source, "Title"), "Case file");
  EXPECT_EQ(info(output, "Title"), "");
  EXPECT_EQ(info(output, "Author"), "");
  EXPECT_EQ(info(output, "Keywords"), "");
  EXPECT_EQ(info(output, "Creator"), "");
  EXPECT_EQ(info(output, "Producer"), kProducerTag);
  EXPECT_EQ(info(output, "CreationDate"), info(source, "CreationDate"));
  EXPECT_EQ(info(output, "Pages"), "6");
  // The rasterised page has the source page's size in points.
  PageParts first = page_parts(output, 1);
  EXPECT_EQ(first.images, 1);
  EXPECT_NEAR(first.width, 595.28, 0.01);
  EXPECT_NEAR(first.height, 841.89, 0.01);
}

TEST_F(Redaction, NothingToRedactStillBuildsANewDocumentOfThePagesAlone) {
  Manifest m = build_manifest(source, {{1, 2480, 3508, {}, std::nullopt}});
  EXPECT_EQ(m.total_redactions(), 0);
  std::vector<std::pair<int, int>> heard;  // (pages done, pages), in order
  RedactionResult r = apply_redaction(m, output, 300, [&](int done, int pages) { heard.emplace_back(done, pages); });
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.pages_rasterised, 0);
  EXPECT_EQ(r.pages_copied, 6);
  EXPECT_EQ(r.notes, std::vector<std::string>{});
  EXPECT_NE(testing::read_file(output), testing::read_file(source));
  EXPECT_EQ(info(output, "Producer"), kProducerTag);
  EXPECT_EQ(info(output, "Title"), "");
  for (int page = 1; page <= 6; ++page) {
    EXPECT_NE(pdftotext(output, page).find("Boxed" + std::to_string(page) + " hidden@example.org"), std::string::npos);
    EXPECT_EQ(fixtures::render_difference(source, page, output, page), 0.0) << page;
  }
  // Page 2's link went with the rest of what no page shows.
  EXPECT_EQ(page_parts(output, 2).annotations, 0);
  EXPECT_EQ(unreviewed_structure(output), std::vector<std::string>{});
}

// A document whose personal data sits only where no page shows it, each
// place with its own name so a leak names its place.
TEST_F(Redaction, NothingThePagesDoNotShowReachesTheOutput) {
  fixtures::write_simple_pdf(source, 3, "Dear applicant, thank you for your letter.");
  fixtures::add_hidden_places(source, fixtures::every_hidden_place());
  const std::string in_source = testing::pdf_seen_from_outside(source);
  for (const std::string& name : fixtures::hidden_place_names()) {
    EXPECT_NE(in_source.find(name), std::string::npos) << name;  // the fixture holds what it claims to
  }
  const std::vector<std::string> before = unreviewed_structure(source);
  EXPECT_NE(std::find(before.begin(), before.end(), "embedded files"), before.end());
  EXPECT_NE(std::find(before.begin(), before.end(), "JavaScript"), before.end());

  RedactionResult r = apply_redaction(build_manifest(source, {}), output);
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  // Page 2 shows its layer switched off; a copy would lose that setting.
  EXPECT_EQ(r.pages_rasterised, 1);
  EXPECT_EQ(r.pages_copied, 2);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].rfind("Page 2 was rasterised: it has content in optional layers", 0), 0u) << r.notes[0];

  const std::string seen = testing::pdf_seen_from_outside(output);
  for (const std::string& name : fixtures::hidden_place_names()) {
    EXPECT_EQ(seen.find(name), std::string::npos) << name;
  }
  EXPECT_NE(seen.find("Dear applicant"), std::string::npos);
  EXPECT_NE(seen.find("0 embedded files"), std::string::npos) << seen;
  EXPECT_EQ(unreviewed_structure(output), std::vector<std::string>{});
  // Every page looks as the operator saw it: the note's icon stays, the
  // hidden field stays hidden, the layer stays off (on the rasterised page
  // within what resampling the image moves).
  EXPECT_LT(fixtures::render_difference(source, 1, output, 1), 0.0001);
  EXPECT_LT(fixtures::render_difference(source, 2, output, 2), 0.005);
  EXPECT_LT(fixtures::render_difference(source, 3, output, 3), 0.0001);
  ValidationResult v = validate_output(source, output, build_manifest(source, {}));
  EXPECT_TRUE(v.is_valid);
  EXPECT_EQ(v.checks_passed.back(), "output_structure_clean");
}

// A note whose icon only the renderer knows how to draw: the copy could not
// show it as it was seen, so the page is rasterised, and the note says so.
TEST_F(Redaction, APageDrawnByTheRendererAloneIsRasterisedWithANote) {
  fixtures::write_simple_pdf(source, 2, "Dear applicant");
  fixtures::add_hidden_places(source, {.note = "Call note.person@example.org", .note_without_appearance = true});
  RedactionResult r = apply_redaction(build_manifest(source, {}), output);
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.pages_rasterised, 1);
  EXPECT_EQ(r.pages_copied, 1);
  EXPECT_EQ(r.notes, std::vector<std::string>{"Page 1 was rasterised: it could not be copied exactly as it was "
                                              "reviewed."});
  EXPECT_EQ(testing::pdf_seen_from_outside(output).find("note.person"), std::string::npos);
  EXPECT_LT(fixtures::render_difference(source, 1, output, 1), 0.005);  // the icon, as an image
}

// A page of black type is held as a grey image, a page with colour on it as
// an RGB one; both show what the source showed.
TEST_F(Redaction, AGreyPageIsHeldAsGreyAndAPageWithColourKeepsItsColours) {
  fixtures::DocSpec spec;
  spec.pages.push_back(fixtures::lines_page({"Dear applicant,", "Your request of 3 March."}));
  spec.pages.push_back(fixtures::lines_page({"Yours sincerely,"}));
  spec.pages.back().ink.push_back({"signature-1", 72, 200, 144});  // dark blue ink
  fixtures::write_pdf(source, spec);
  const RedactorResult r = redact_with_boxes(source, output, {}, 2, 300, nullptr, {1, 2});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.pages_rasterised, 2);
  EXPECT_EQ(image_colour_space(output, 1), "DeviceGray");
  EXPECT_EQ(image_colour_space(output, 2), "DeviceRGB");
  for (int page = 1; page <= 2; ++page) {
    EXPECT_LT(fixtures::render_difference(source, page, output, page), 0.005) << page;
  }
}

// A page too large to draw at the boxes' resolution is drawn lower, and its
// boxes are brought down with it: the box still covers what it covered.
TEST_F(Redaction, APageTooLargeForThePixelBudgetIsBurntAtALowerResolutionWithItsBoxesInPlace) {
  fixtures::PageSpec poster;
  poster.width = poster.height = 14400;  // 60000 pixels square at 300 dpi: drawn at 61
  poster.text = {{72, 100, 14, "Secret7 person@example.org"}, {72, 2000, 14, "Elsewhere on the poster"}};
  fixtures::write_pdf(source, {{poster}, "", "", ""});
  // Over the first line, in the 300-dpi pixel space the page is reviewed in.
  PageCandidates page{1, 60000, 60000, {}, std::nullopt};
  Candidate c;
  c.bbox = {250, 350, 1700, 120, 1};
  c.category = CandidateCategory::kEmail;
  c.status = CandidateStatus::kAccepted;
  page.candidates.push_back(c);
  RedactionResult r = apply_redaction(build_manifest(source, {page}), output);
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.pages_rasterised, 1);
  EXPECT_EQ(r.notes, std::vector<std::string>{"Page 1 was rasterised at 61 dpi instead of 300 dpi: it is too large "
                                              "to draw at 300 dpi within the memory allowed."});
  EXPECT_EQ(pdftotext(output, 1).find("Secret7"), std::string::npos);
  // Seen at 20 dpi: black across the box's middle, white just past its ends.
  RgbImage seen = render_pdf_page(output, 1, 20);
  const auto grey = [&](int64_t x300, int64_t y300) {
    const size_t at = (static_cast<size_t>(y300 * 20 / 300) * seen.width + static_cast<size_t>(x300 * 20 / 300)) * 3;
    return seen.pixels[at];
  };
  for (int64_t x : {300, 1100, 1900}) EXPECT_LT(grey(x, 410), 40) << x;
  EXPECT_GT(grey(2200, 410), 200);
  EXPECT_GT(grey(1100, 700), 200);
}

// A field's value is on the page: it stays visible, drawn into the page's
// own content, while the form itself does not travel.
TEST_F(Redaction, AFormFieldShownOnThePageIsFlattenedIntoIt) {
  const fs::path blank_form = dir.path() / "blank.pdf";
  fixtures::write_simple_pdf(blank_form, 1, "Application form");
  fs::copy_file(blank_form, source, fs::copy_options::overwrite_existing);
  fixtures::add_hidden_places(source, {.visible_field = "applicant@example.org"});
  // The comparison below would see a field that went missing.
  EXPECT_GT(fixtures::render_difference(source, 1, blank_form, 1, 150), 0.0005);
  RedactionResult r = apply_redaction(build_manifest(source, {}), output);
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.pages_copied, 1);
  EXPECT_NE(pdftotext(output, 1).find("applicant@example.org"), std::string::npos);
  EXPECT_EQ(page_parts(output, 1).annotations, 0);
  EXPECT_EQ(unreviewed_structure(output), std::vector<std::string>{});
  EXPECT_LT(fixtures::render_difference(source, 1, output, 1, 150), 0.0001);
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
                                                        "page_count_matches", "output_structure_clean"}));

  // An output that still carries what no page shows fails, naming it.
  ValidationResult unclean = validate_output(source, source, m);
  EXPECT_FALSE(unclean.is_valid);
  ASSERT_EQ(unclean.checks_failed.size(), 1u);
  EXPECT_EQ(unclean.checks_failed[0].rfind("output_structure_unclean: ", 0), 0u);
  EXPECT_NE(unclean.checks_failed[0].find("document information: Title"), std::string::npos)
      << unclean.checks_failed[0];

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
  PageCandidates page{1,
                      2480,
                      3508,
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
  EXPECT_TRUE(black(5, 3));  // (x + width, y + height) is painted
  EXPECT_FALSE(black(6, 3));
  EXPECT_FALSE(black(1, 1));
  EXPECT_TRUE(black(9, 5));  // clipped at the image's edge
  EXPECT_FALSE(black(7, 5));
}

}  // namespace
}  // namespace velloran::engine
