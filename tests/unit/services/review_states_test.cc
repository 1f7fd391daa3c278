#include "services/review_states.h"

#include <gtest/gtest.h>

#include "fixtures/pdf_fixtures.h"
#include "services/job_service.h"
#include "services/review_service.h"
#include "services/service_container.h"
#include "support/test_support.h"

namespace velloran::services {
namespace {

namespace fs = std::filesystem;
using db::DocumentStatus;
using db::PageStatus;
using review_states::BoxCounts;

TEST(ReviewStates, APageAfterAnEditOfItsBoxes) {
  struct Case {
    const char* what;
    BoxCounts boxes;
    PageStatus current;
    bool flagged;
    std::optional<PageStatus> after;
  };
  const std::vector<Case> cases = {
      {"no boxes: stays", {}, PageStatus::kInProgress, false, std::nullopt},
      {"no boxes on a done page: stays", {{"dismissed", 0}}, PageStatus::kCompleted, false, std::nullopt},
      {"every box pending", {{"pending", 2}}, PageStatus::kInProgress, false, PageStatus::kPending},
      {"one decided", {{"pending", 1}, {"accepted", 1}}, PageStatus::kPending, false, PageStatus::kInProgress},
      {"already in progress", {{"accepted", 1}}, PageStatus::kInProgress, false, std::nullopt},
      {"an edit reopens a completed page", {{"accepted", 1}}, PageStatus::kCompleted, false, PageStatus::kInProgress},
      {"an edit reopens a clear page", {{"rejected", 1}}, PageStatus::kConfirmedClear, false, PageStatus::kInProgress},
      {"a new pending box reopens", {{"pending", 1}}, PageStatus::kCompleted, false, PageStatus::kPending},
      {"flagged keeps a completed page", {{"accepted", 1}}, PageStatus::kCompleted, true, std::nullopt},
      {"flagged keeps a clear page", {{"rejected", 2}}, PageStatus::kConfirmedClear, true, std::nullopt},
      {"flagged: a clear page holding a redaction is completed",
       {{"resized", 1}, {"rejected", 1}},
       PageStatus::kConfirmedClear,
       true,
       PageStatus::kCompleted},
      {"flagged never closes a page", {{"accepted", 1}}, PageStatus::kPending, true, PageStatus::kInProgress},
      {"flagged with a pending box reopens",
       {{"pending", 1}, {"accepted", 1}},
       PageStatus::kCompleted,
       true,
       PageStatus::kInProgress},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(review_states::page_after_edit(c.boxes, c.current, c.flagged), c.after) << c.what;
  }
}

TEST(ReviewStates, ADocumentAfterItsPagesChange) {
  struct Case {
    DocumentStatus current;
    size_t pages, done;
    std::optional<DocumentStatus> after;
  };
  const std::vector<Case> cases = {
      {DocumentStatus::kDetected, 3, 3, DocumentStatus::kReviewed},
      {DocumentStatus::kDetected, 3, 1, DocumentStatus::kReviewing},
      {DocumentStatus::kDetected, 3, 0, std::nullopt},
      {DocumentStatus::kReviewing, 3, 0, DocumentStatus::kDetected},
      {DocumentStatus::kReviewed, 3, 2, DocumentStatus::kReviewing},
      {DocumentStatus::kReviewed, 3, 3, std::nullopt},
      {DocumentStatus::kRedacted, 3, 3, DocumentStatus::kReviewed},  // an edit after Redact: redact again
      {DocumentStatus::kRedacted, 3, 0, DocumentStatus::kDetected},
      {DocumentStatus::kDetecting, 2, 2, DocumentStatus::kReviewed},
      {DocumentStatus::kIndexed, 2, 2, std::nullopt},  // never scanned: detection moves it on
      {DocumentStatus::kFailed, 2, 2, std::nullopt},   // only a retry moves it on
      {DocumentStatus::kReviewed, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(review_states::document_after_page_change(c.current, c.pages, c.done), c.after)
        << db::status_name(c.current) << " " << c.done << "/" << c.pages;
  }
  EXPECT_EQ(review_states::by_done_pages(0, 0), DocumentStatus::kDetected);
  EXPECT_EQ(review_states::by_done_pages(4, 4), DocumentStatus::kReviewed);
  EXPECT_EQ(review_states::by_done_pages(4, 1), DocumentStatus::kReviewing);
}

// The verbs drive the two machines through the stored rows.
class ReviewVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path folder = home.path() / "case";
    fixtures::write_simple_pdf(folder / "a.pdf", 2);
    job_id = c.job_service().create_job({folder.string()}).matter.job_id;
    doc = m().documents.list_by_job(job_id)[0].document_id;
    m().documents.update_status(doc, DocumentStatus::kDetected);
    for (int n : {1, 2}) page[n] = m().pages.get_by_number(doc, n)->page_id;
    engine::Candidate box;
    box.bbox = {10, 10, 40, 12, 1};
    box.category = engine::CandidateCategory::kEmail;
    box1 = m().candidates.create(box, doc, page[1]).candidate_id;
    m().conn->commit();
  }
  MatterRepos& m() { return c.matter(job_id); }
  ReviewService& review() { return c.review_service(); }
  std::string page_status(int n) { return std::string(db::status_name(m().pages.get(page[n])->review_status)); }
  std::string doc_status() { return m().documents.get(doc)->status; }

  testing::TempDir home;
  ServiceContainer c{home.path() / "registry.db", home.path() / "workspace"};
  std::string job_id, doc, box1;
  std::map<int, std::string> page;
};

TEST_F(ReviewVerbs, DecisionsAssertionsAndReopening) {
  EXPECT_THROW(review().complete_page(job_id, page[1]), ValueError);  // a pending box blocks completion
  review().accept_candidate(job_id, box1);
  EXPECT_EQ(page_status(1), "in_progress");
  EXPECT_EQ(doc_status(), "detected");

  review().complete_page(job_id, page[1]);
  EXPECT_EQ(page_status(1), "completed");
  EXPECT_EQ(doc_status(), "reviewing");
  EXPECT_THROW(review().confirm_page_clear(job_id, page[1]), ValueError);  // it holds a redaction

  review().confirm_page_clear(job_id, page[2]);
  EXPECT_EQ(page_status(2), "confirmed_clear");
  EXPECT_EQ(doc_status(), "reviewed");

  review().relabel_candidate(job_id, box1, "phone");  // changes no verdict: the page stays done
  EXPECT_EQ(page_status(1), "completed");
  EXPECT_EQ(doc_status(), "reviewed");
  review().accept_candidate(job_id, box1);  // the same verdict again confirms it and changes nothing
  EXPECT_EQ(page_status(1), "completed");
  EXPECT_EQ(doc_status(), "reviewed");

  review().reject_candidate(job_id, box1);  // a new verdict reopens the page and its document
  EXPECT_EQ(page_status(1), "in_progress");
  EXPECT_EQ(doc_status(), "reviewing");

  review().reset_candidate(job_id, box1);
  EXPECT_EQ(page_status(1), "pending");
  review().dismiss_candidate(job_id, box1);
  EXPECT_EQ(page_status(1), "in_progress");  // a dismissed box is not pending
  review().complete_page(job_id, page[1]);
  EXPECT_EQ(doc_status(), "reviewed");
}

TEST_F(ReviewVerbs, AFailedDocumentIsMovedOnOnlyByItsRetry) {
  review().accept_candidate(job_id, box1);
  review().complete_page(job_id, page[1]);
  m().documents.update_status(doc, DocumentStatus::kFailed, std::string("Output validation failed"),
                              std::string("redaction"));
  m().conn->commit();
  review().confirm_page_clear(job_id, page[2]);  // every page done, yet the failure stands
  EXPECT_EQ(doc_status(), "failed");
  EXPECT_EQ(review().retry_failed_document(job_id, doc).status, "reviewed");
  EXPECT_EQ(doc_status(), "reviewed");
  EXPECT_FALSE(m().documents.get(doc)->failure_phase.has_value());
}

}  // namespace
}  // namespace velloran::services
