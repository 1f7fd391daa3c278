/*
 * Runs a ServiceContainer over real PDFs in a temporary directory and checks what the job service
 * and the document views derive from them: document status, presence of outputs and sources,
 * failure phase, edited pages, cancelling and recovery after a restart. The fixture creates one
 * job over a folder of two files. Each test then changes repository rows or files directly and
 * reads the outcome back through view_of or the service. No view is kept between calls, so a
 * change made between two view_of calls shows in the second.
 */
#include <gtest/gtest.h>

#include "api/document_json.h"
#include "common/clock.h"
#include "common/errors.h"
#include "fixtures/pdf_fixtures.h"
#include "services/job_service.h"
#include "services/service_container.h"
#include "support/test_support.h"

namespace velloran::services {
namespace {

namespace fs = std::filesystem;

class DocumentsView : public ::testing::Test {
 protected:
  // a.pdf gets three pages and b.pdf one, and the tests count on it, as with page(a, 3). The ids
  // are taken by position, so a and b match their files only while list_by_job returns a.pdf
  // first.
  void SetUp() override {
    fs::path folder = home.path() / "case";
    fixtures::write_simple_pdf(folder / "a.pdf", 3);
    fixtures::write_simple_pdf(folder / "b.pdf", 1);
    job_id = c.job_service().create_job({folder.string()}).matter.job_id;
    auto docs = c.matter(job_id).documents.list_by_job(job_id);
    a = docs[0].document_id;
    b = docs[1].document_id;
  }
  MatterRepos& m() { return c.matter(job_id); }
  // The lookup is dereferenced unchecked, so n must exist: 1 to 3 for a, 1 for b.
  std::string page(const std::string& doc, int n) { return m().pages.get_by_number(doc, n)->page_id; }
  // Builds the views of the whole job afresh and picks one by id; an unknown id gives a null Json.
  Json view_of(const std::string& doc) {
    for (const Json& v : api::document_views(c.job_service().documents(job_id))) {
      if (v["document_id"] == doc) return v;
    }
    return Json();
  }
  // The manifest is created first because the output row carries its id. No file is written here,
  // so a test that needs the output on disk writes it itself. The returned id lets the caller mark
  // the manifest applied.
  std::string add_output(const std::string& doc, const fs::path& file) {
    engine::Manifest manifest;
    manifest.document_path = "/x.pdf";
    manifest.original_sha256 = "h";
    manifest.created_at = now_iso();
    std::string manifest_id = m().manifests.create(job_id, doc, manifest).manifest_id;
    m().outputs.create(job_id, doc, manifest_id, {file, 1, 0, 1, "h", true, std::nullopt});
    return manifest_id;
  }

  // Declared before the container, whose files lie inside it, so that it is constructed first and
  // destroyed last.
  testing::TempDir home;
  ServiceContainer c{home.path() / "registry.db", home.path() / "workspace"};
  std::string job_id, a, b;
};

TEST_F(DocumentsView, DonePagesAndPromotionToReviewed) {
  m().pages.update_review_status(page(a, 1), db::PageStatus::kCompleted);
  m().pages.update_review_status(page(a, 3), db::PageStatus::kConfirmedClear);
  // Completed and confirmed clear both count as done: pages 1 and 3 are listed, and the untouched
  // page 2 is not.
  Json va = view_of(a);
  EXPECT_EQ(va["pages_completed"], 2);
  EXPECT_EQ(va["done_page_numbers"], Json({1, 3}));
  EXPECT_EQ(va["candidate_count"], 0);

  // b has a single page, so clearing it finishes the document, and from kDetected that is enough
  // for reviewed without an explicit status update.
  m().documents.update_status(b, db::DocumentStatus::kDetected);
  m().pages.update_review_status(page(b, 1), db::PageStatus::kConfirmedClear);
  EXPECT_EQ(view_of(b)["status"], "reviewed");
  EXPECT_EQ(m().documents.get(b)->status, "reviewed");  // and the row says so afterwards
}

TEST_F(DocumentsView, OutputsAndSourcesAreCheckedOnDisk) {
  fs::path out = home.path() / "outputs" / "a_redacted.pdf";
  testing::write_file(out, "pdf");
  add_output(a, out);
  m().documents.update_status(a, db::DocumentStatus::kReviewed);
  m().documents.update_status(a, db::DocumentStatus::kRedacted);
  EXPECT_EQ(view_of(a)["has_output"], true);
  EXPECT_EQ(view_of(a)["status"], "redacted");
  // Only the file goes; the output row stays. The view therefore falls back from redacted to
  // reviewed and reports the output as missing.
  fs::remove(out);
  Json gone = view_of(a);
  EXPECT_EQ(gone["status"], "reviewed");
  EXPECT_EQ(gone["has_output"], false);
  EXPECT_EQ(gone["output_missing"], true);

  EXPECT_EQ(view_of(b)["source_missing"], false);
  fs::remove(home.path() / "case" / "b.pdf");
  EXPECT_EQ(view_of(b)["source_missing"], true);
}

TEST_F(DocumentsView, DetachedSourcesFailurePhasesAndWarnings) {
  // The path prefix alone marks the source as detached, and a detached source is not also reported
  // as missing.
  m().conn->execute(
      "UPDATE documents SET source_path = '__source_detached__/a.pdf', conversion_warnings_json = ? "
      "WHERE document_id = ?",
      {R"(["12 rows were NOT auto-detected", "ok"])", a});
  m().conn->commit();
  Json va = view_of(a);
  EXPECT_EQ(va["source_detached"], true);
  EXPECT_EQ(va["source_missing"], false);
  // The plain strings in the column come out as objects with a severity. Both sides are parsed so
  // that spacing and key order do not matter.
  EXPECT_EQ(Json::parse(va["conversion_warnings_json"].get<std::string>()),
            Json::parse(R"([{"message":"12 rows were NOT auto-detected","severity":"action_required"},)"
                        R"({"message":"ok","severity":"note"}])"));

  // Neither call passes a phase, so the view has to supply one: an unreadable PDF counts as
  // detection, a failed output validation as redaction.
  m().documents.update_status(a, db::DocumentStatus::kFailed, std::string("Cannot read PDF: a.pdf"));
  m().documents.update_status(b, db::DocumentStatus::kFailed, std::string("Output validation failed"));
  EXPECT_EQ(view_of(a)["failure_phase"], "detection");
  EXPECT_EQ(view_of(b)["failure_phase"], "redaction");
}

TEST_F(DocumentsView, PagesEditedSinceTheLastAppliedManifest) {
  // Gives one flag for each page of a, in the order the service returns them.
  auto flags = [&] {
    std::vector<bool> out;
    for (const auto& p : c.job_service().get_document_pages(a, job_id)) out.push_back(p.edited_since_redaction);
    return out;
  };
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false}));
  std::string manifest = add_output(a, home.path() / "o.pdf");
  m().manifests.update_status(manifest, "applied");
  engine::Candidate box;
  box.bbox = {1, 1, 10, 10, 2};
  box.category = engine::CandidateCategory::kEmail;
  // The box arrives after the manifest was applied, so only page 2 counts as edited.
  m().candidates.create(box, a, page(a, 2));
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false}));
  std::string again = add_output(a, home.path() / "o2.pdf");  // redacting again
  // The newer applied manifest becomes the reference; the box was there before it, so page 2 is
  // clear again.
  m().manifests.update_status(again, "applied");
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false}));
}

TEST_F(DocumentsView, CancellingAndTheStartUpReleaseOfDetection) {
  c.jobs().update_status(job_id, db::MatterStatus::kCompleted);
  // Caught by hand because the message is checked too, which EXPECT_THROW alone would not do.
  try {
    c.job_service().cancel_job(job_id);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Job " + job_id + " is already completed");
  }
  EXPECT_THROW(c.job_service().cancel_job("nope"), ValueError);

  // Sets up a job stopped in the middle of detection: a is still detecting, while b has finished
  // with one box.
  c.jobs().update_status(job_id, db::MatterStatus::kDetecting);
  c.jobs().update_progress(job_id, 1, 2);
  m().documents.update_status(a, db::DocumentStatus::kDetecting);
  m().documents.update_status(b, db::DocumentStatus::kDetected);
  engine::Candidate box;
  box.bbox = {1, 1, 10, 10, 1};
  box.category = engine::CandidateCategory::kEmail;
  m().candidates.create(box, b, page(b, 1));
  // A second container on the same registry and workspace plays the restarted process.
  ServiceContainer restarted(home.path() / "registry.db", home.path() / "workspace");
  const services::JobService::Healed healed = restarted.job_service().heal_interrupted_detection();
  EXPECT_EQ(healed.jobs_healed, 1);
  EXPECT_EQ(healed.documents_failed, 1);
  // Only a, caught in mid-detection, is failed. b keeps its status and its box, so the job moves
  // to review with one candidate and its progress total back at 0.
  auto job = restarted.jobs().get(job_id);
  EXPECT_EQ(job->status, "review");
  EXPECT_EQ(job->progress_total, 0);
  EXPECT_EQ(job->candidate_count, 1);
  auto& rm = restarted.matter(job_id);
  EXPECT_EQ(rm.documents.get(a)->status, "failed");
  EXPECT_EQ(rm.documents.get(a)->failure_phase.value(), "detection");
  EXPECT_EQ(rm.documents.get(b)->status, "detected");

  // A job in review can be cancelled, unlike the completed one above.
  EXPECT_EQ(restarted.job_service().cancel_job(job_id).status, "cancelled");
}

}  // namespace
}  // namespace velloran::services
