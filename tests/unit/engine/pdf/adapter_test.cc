#include "engine/adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/ocr_outcomes.h"
#include "engine/pdf_render.h"
#include "engine_types/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran::engine {
namespace {

namespace fs = std::filesystem;

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override { engine::set_render_log_folder(dir.path() / "v"); }
  testing::TempDir dir;
};

TEST_F(Adapter, IndexingFindsPdfsInPathOrderAndRecordsFailuresWithoutPaths) {
  fs::path folder = dir.path() / "matter";
  fixtures::write_simple_pdf(folder / "a.PDF", 1);
  fixtures::write_simple_pdf(folder / "b.pdf", 2);
  fixtures::write_simple_pdf(folder / "sub" / "c.pdf", 3);
  testing::write_file(folder / "notes.txt", "not indexed");
  testing::write_file(folder / "fake.pdf", "just text with a pdf name");
  fixtures::write_encrypted_copy(folder / "b.pdf", folder / "locked.pdf");
  testing::write_file(folder / "nopages.pdf",
                      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
                      "/Kids [] /Count 0 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
  EngineAdapter adapter;
  Json failures = Json::array();
  int calls = 0;
  std::vector<std::string> started;
  auto docs = adapter.create_job_index(folder, {std::nullopt, [&] { ++calls; }, &failures, nullptr,
                                                [&](const fs::path& p) {
                                                  EXPECT_EQ(static_cast<int>(started.size()),
                                                            calls);  // announced before it is counted
                                                  started.push_back(p.filename().string());
                                                }});
  std::vector<std::string> names;
  for (const auto& d : docs) names.push_back(d.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"a.PDF", "b.pdf", "c.pdf"}));
  EXPECT_EQ(docs[2].page_count, 3);
  EXPECT_EQ(docs[1].file_size_bytes, static_cast<int64_t>(fs::file_size(folder / "b.pdf")));
  EXPECT_EQ(docs[1].sha256.size(), 64u);
  EXPECT_EQ(docs[0].source_type, "local");
  EXPECT_EQ(calls, 6);  // every PDF-named file, read or skipped
  EXPECT_EQ(started, (std::vector<std::string>{"a.PDF", "b.pdf", "fake.pdf", "locked.pdf", "nopages.pdf", "c.pdf"}));
  ASSERT_EQ(failures.size(), 3u);
  const std::string not_pdf = "It could not be read as a PDF \u2014 it may be damaged, or protected with a password.";
  EXPECT_EQ(failures[0]["filename"], "fake.pdf");
  EXPECT_EQ(failures[1]["filename"], "locked.pdf");
  EXPECT_EQ(failures[2]["filename"], "nopages.pdf");
  EXPECT_EQ(failures[2]["detail"], "It has no pages \u2014 the file may be cut short or damaged.");
  for (const Json& f : failures) {
    if (f["filename"] != "nopages.pdf") {
      EXPECT_EQ(f["detail"], not_pdf) << f.dump();
    }
    EXPECT_EQ(f["format"], "pdf");
    EXPECT_EQ(f["kind"], "failed");
    EXPECT_EQ(f.dump().find(folder.string()), std::string::npos);
  }
}

// A two-page file cut short before the object of page `lost_from` (1 or 2):
// the repair keeps the page tree's count and loses the pages after the cut.
std::string cut_two_page_pdf(int lost_from) {
  const std::string head =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 /MediaBox [0 0 200 200] >>\nendobj\n"
      "3 0 obj\n<< /Length 18 >>\nstream\n0 0 m 100 100 l S\nendstream\nendobj\n";
  const std::string page1 = "4 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 3 0 R >>\nendobj\n";
  return lost_from == 1 ? head : head + page1;
}

TEST_F(Adapter, ARepairedFileNamesThePagesItLostAndOneThatLostEveryPageDoesNotComeIn) {
  fs::path folder = dir.path() / "cut";
  testing::write_file(folder / "half.pdf", cut_two_page_pdf(2));
  testing::write_file(folder / "none.pdf", cut_two_page_pdf(1));
  fixtures::write_simple_pdf(folder / "whole.pdf", 2);
  EngineAdapter adapter;
  Json failures = Json::array();
  auto docs = adapter.create_job_index(folder, {std::nullopt, nullptr, &failures, nullptr});
  ASSERT_EQ(docs.size(), 2u) << failures.dump();
  EXPECT_EQ(docs[0].filename, "half.pdf");
  EXPECT_EQ(docs[0].page_count, 2);
  EXPECT_EQ(docs[0].unreadable_pages, std::vector<int>{2});
  EXPECT_TRUE(docs[1].unreadable_pages.empty());  // a sound file is not surveyed page by page
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["filename"], "none.pdf");
  EXPECT_EQ(failures[0]["detail"], "It has no pages \u2014 the file may be cut short or damaged.");
}

TEST_F(Adapter, OpeningFailuresNameTheirKindAndStopIsHonoured) {
  fixtures::write_simple_pdf(dir.path() / "one.pdf", 1);
  fs::create_directories(dir.path() / "folder.pdf");
  EngineAdapter adapter;
  Json failures = Json::array();
  auto docs = adapter.create_job_index(
      dir.path(), {std::vector<fs::path>{dir.path() / "gone.pdf", dir.path() / "folder.pdf", dir.path() / "one.pdf"},
                   nullptr, &failures, nullptr});
  EXPECT_EQ(docs.size(), 1u);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["detail"], "It could not be opened (FileNotFoundError).");
  EXPECT_EQ(failures[1]["detail"], "It could not be opened (IsADirectoryError).");

  int calls = 0;
  auto stopped =
      adapter.create_job_index(dir.path(), {std::vector<fs::path>{dir.path() / "one.pdf", dir.path() / "one.pdf"},
                                            [&] { ++calls; }, nullptr, [&] { return calls >= 1; }});
  EXPECT_EQ(stopped.size(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(Adapter, AFileThisProcessMayNotReadIsRefusedInPlainWords) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  fixtures::write_simple_pdf(dir.path() / "secret.pdf", 1);
  fs::permissions(dir.path() / "secret.pdf", fs::perms::none);
  Json failures = Json::array();
  EngineAdapter().create_job_index(dir.path(), {std::nullopt, nullptr, &failures, nullptr});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["detail"], "Velloran was not allowed to read it.");
}

TEST_F(Adapter, RenderPageGivesAPngOfThePageAndNamesTheFailedPage) {
  fixtures::write_simple_pdf(dir.path() / "doc.pdf", 2);
  EngineAdapter adapter;
  PageImage image = adapter.render_page(dir.path() / "doc.pdf", 2, 300);
  EXPECT_EQ(image.width_px, 2480);
  EXPECT_EQ(image.height_px, 3508);
  EXPECT_EQ(image.dpi, 300);
  EXPECT_EQ(image.png_bytes.substr(1, 3), "PNG");
  for (int page : {0, 3}) {
    try {
      adapter.render_page(dir.path() / "doc.pdf", page, 72);
      ADD_FAILURE();
    } catch (const RenderError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to render page " + std::to_string(page) + " of doc.pdf");
      EXPECT_TRUE(e.cause());
    }
  }
}

// Stand-in detectors returning fixed findings; they count their builds.
struct Builds {
  int signature = 0, pii = 0, credential = 0;
};

struct FakeSignatures : SignatureDetector {
  std::vector<SignaturePage> detect_in_document(const fs::path&, const PageProgress&) override {
    return {{1, {{{10, 10, 100, 40, 1, 4000}, 0.91, true}, {{10, 60, 100, 40, 1, 4000}, 0.2, false}}}};
  }
};
struct FakePii : PiiDetector {
  std::vector<PiiPage> detect_in_document(const fs::path& pdf, const PageProgress& on_page, MatterPeople*) override {
    record_ocr_outcome(pdf.string(), 2, kOcrCompleted);
    if (on_page) on_page(1, 2), on_page(2, 2);
    BoundingBox b{5, 5, 50, 20, 1, 1000};
    return {{1,
             {{"jo@home.org", "email", "personal", true, b, ""},
              {"info@council.gov.uk", "email", "organisational", false, b, ""},
              {"020 7946 0000", "phone", "organisational", false, b, ""},
              {"07700 900123", "phone", "mobile", true, b, ""},
              {"SW1A 1AA", "postcode", "uk_postcode", true, b, ""},
              {"no box", "phone", "", true, std::nullopt, ""}}},
            {2, {{"x", "phone", "", true, BoundingBox{1, 1, 5, 5, 2, 25}, ""}}}};
  }
};
struct FakeCredentials : CredentialDetector {
  std::vector<CredentialPage> detect_in_document(const fs::path&, const PageProgress& on_page) override {
    if (on_page) on_page(1, 2), on_page(2, 2);
    return {{2, {{"AKIAABCDEFGHIJKLMNOP", "aws_access_key", BoundingBox{3, 3, 30, 10, 2, 300}, "key=AKIA..."}}}};
  }
};

DetectorFactories fakes(Builds& builds) {
  DetectorFactories f;
  f.signature = [&builds](const SignatureSettings&) {
    ++builds.signature;
    return std::make_unique<FakeSignatures>();
  };
  f.pii = [&builds](const PiiSettings&) {
    ++builds.pii;
    return std::make_unique<FakePii>();
  };
  f.credential = [&builds](const CredentialSettings&) {
    ++builds.credential;
    return std::make_unique<FakeCredentials>();
  };
  return f;
}

std::vector<std::string> pattern_ids(const PageCandidates& page) {
  std::vector<std::string> ids;
  for (const auto& c : page.candidates) ids.push_back(c.detection_pattern_id.value_or(""));
  return ids;
}

TEST_F(Adapter, DetectionConvertsFindingsPagePerPageInDetectorOrder) {
  fixtures::write_simple_pdf(dir.path() / "doc.pdf", 2);
  Builds builds;
  EngineAdapter adapter({}, fakes(builds));
  DetectionPolicy policy;
  policy.detect_pii = true;
  auto pages = adapter.run_detection(dir.path() / "doc.pdf", policy);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].page_width_px, 2480);
  EXPECT_EQ(pages[0].page_height_px, 3508);
  EXPECT_EQ(pattern_ids(pages[0]),
            (std::vector<std::string>{"signature_yolo_v1", "signature_yolo_v1", "personal_email_domain",
                                      "org_email_domain", "phone_organisational", "uk_mobile", "uk_postcode"}));
  EXPECT_EQ(pattern_ids(pages[1]), (std::vector<std::string>{"phone_unknown", "aws_access_key"}));
  const Candidate& kept_sig = pages[0].candidates[1];
  EXPECT_EQ(kept_sig.status, CandidateStatus::kRejected);
  EXPECT_DOUBLE_EQ(kept_sig.confidence, 0.2);
  const Candidate& org_phone = pages[0].candidates[4];
  EXPECT_EQ(org_phone.status, CandidateStatus::kRejected);
  EXPECT_EQ(org_phone.category, CandidateCategory::kPhone);
  EXPECT_EQ(org_phone.metadata["classification"], "organisational");
  EXPECT_EQ(pages[0].candidates[6].category, CandidateCategory::kAddress);
  const Candidate& key = pages[1].candidates[1];
  EXPECT_EQ(key.status, CandidateStatus::kAccepted);
  EXPECT_EQ(key.metadata["pattern_family"], "aws_access_key");
  EXPECT_EQ(key.context, "key=AKIA...");
  EXPECT_FALSE(pages[0].ocr_status);
  EXPECT_EQ(pages[1].ocr_status, "completed");

  // The same settings reuse the detectors; a changed setting rebuilds only its own.
  adapter.run_detection(dir.path() / "doc.pdf", policy);
  policy.credential_allowlist = std::set<std::string>{"AKIA"};
  adapter.run_detection(dir.path() / "doc.pdf", policy);
  EXPECT_EQ(builds.signature, 1);
  EXPECT_EQ(builds.pii, 1);
  EXPECT_EQ(builds.credential, 2);
}

TEST_F(Adapter, ADetectionRunReportsEachPageOfEachDetectorInTurn) {
  fixtures::write_simple_pdf(dir.path() / "two.pdf", 2);
  Builds builds;
  EngineAdapter adapter({}, fakes(builds));
  DetectionPolicy policy;
  policy.detect_signatures = false;
  policy.detect_pii = true;
  policy.detect_credentials = true;
  std::vector<std::string> heard;
  adapter.run_detection(dir.path() / "two.pdf", policy, [&](const EngineAdapter::DetectionStep& s) {
    heard.push_back(s.detector + " " + std::to_string(s.step) + "/" + std::to_string(s.steps) + " " +
                    std::to_string(s.pages_done) + "/" + std::to_string(s.pages));
  });
  // Each detector starts at none of the document's pages, then hears its own.
  EXPECT_EQ(heard, (std::vector<std::string>{"pii 1/2 0/2", "pii 1/2 1/2", "pii 1/2 2/2", "credentials 2/2 0/2",
                                             "credentials 2/2 1/2", "credentials 2/2 2/2"}));
}

TEST_F(Adapter, OnlyTheEnabledDetectorsAreBuiltAndFailuresNameTheDocument) {
  fixtures::write_simple_pdf(dir.path() / "doc.pdf", 1);
  Builds builds;
  DetectorFactories f = fakes(builds);
  f.signature = nullptr;  // no signature model in this build
  EngineAdapter adapter({"/nowhere/models"}, f);
  DetectionPolicy credentials_only;
  credentials_only.detect_signatures = false;
  EXPECT_NO_THROW(adapter.run_detection(dir.path() / "doc.pdf", credentials_only));
  EXPECT_EQ(builds.pii, 0);

  DetectionPolicy with_signatures;
  try {
    adapter.run_detection(dir.path() / "doc.pdf", with_signatures);
    FAIL();
  } catch (const DetectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Signature detection failed: doc.pdf");
    EXPECT_TRUE(e.cause());
  }
  f.pii = [](const PiiSettings&) -> std::unique_ptr<PiiDetector> { throw std::runtime_error("bad pattern"); };
  EngineAdapter failing_pii({}, f);
  DetectionPolicy pii_only;
  pii_only.detect_signatures = false;
  pii_only.detect_pii = true;
  try {
    failing_pii.run_detection(dir.path() / "doc.pdf", pii_only);
    FAIL();
  } catch (const DetectionError& e) {
    EXPECT_EQ(std::string(e.what()), "PII detection failed: doc.pdf");
  }
  testing::write_file(dir.path() / "bad.pdf", "no");
  try {
    adapter.run_detection(dir.path() / "bad.pdf", credentials_only);
    FAIL();
  } catch (const DetectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read PDF: bad.pdf");
  }
}

TEST_F(Adapter, TheModelsFolderIsChosenInOrder) {
  EXPECT_EQ(EngineAdapter({"/given"}).models_dir(), "/given");
  testing::ScopedEnv env("MODELS_DIR", "/from/env");
  EXPECT_EQ(EngineAdapter().models_dir(), "/from/env");
  testing::ScopedEnv empty("MODELS_DIR", "");
  EXPECT_EQ(EngineAdapter().models_dir().filename(), "models");
}

}  // namespace
}  // namespace velloran::engine
