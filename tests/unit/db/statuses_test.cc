#include "db/statuses.h"

#include <gtest/gtest.h>

#include <tuple>

#include "db/document_repository.h"
#include "db/job_repository.h"
#include "db/schema.h"

namespace velloran::db {
namespace {

TEST(Statuses, EveryNameRoundTripsAndUnknownNamesAreRefused) {
  for (int i = 0; i <= static_cast<int>(MatterStatus::kCancelled); ++i) {
    auto s = static_cast<MatterStatus>(i);
    EXPECT_EQ(matter_status_named(status_name(s)), s);
  }
  for (int i = 0; i <= static_cast<int>(DocumentStatus::kFailed); ++i) {
    auto s = static_cast<DocumentStatus>(i);
    EXPECT_EQ(document_status_named(status_name(s)), s);
  }
  for (auto [s, name, done] :
       {std::tuple{PageStatus::kPending, "pending", false}, std::tuple{PageStatus::kInProgress, "in_progress", false},
        std::tuple{PageStatus::kCompleted, "completed", true},
        std::tuple{PageStatus::kConfirmedClear, "confirmed_clear", true}}) {
    EXPECT_EQ(status_name(s), name);
    EXPECT_EQ(page_status_named(name), s);
    EXPECT_EQ(is_done(s), done) << name;
  }
  EXPECT_FALSE(matter_status_named("exploded"));
  EXPECT_FALSE(document_status_named("reviewing "));
  EXPECT_FALSE(page_status_named("done"));
  EXPECT_THROW(stored_matter_status("exploded"), std::logic_error);
  EXPECT_THROW(stored_page_status("done"), std::logic_error);
}

TEST(Statuses, TheMovesTheTableHolds) {
  using M = MatterStatus;
  using D = DocumentStatus;
  struct MatterCase {
    M from, to;
    bool allowed;
  };
  for (const MatterCase& c : std::vector<MatterCase>{
           {M::kCreated, M::kIndexing, true},
           {M::kIndexing, M::kCreated, true},
           {M::kReview, M::kDetecting, true},
           {M::kDetecting, M::kCompleted, true},  // a stopped run restores
           {M::kReview, M::kRedacting, true},
           {M::kRedacting, M::kCompleted, true},
           {M::kCompleted, M::kCompleted, true},
           {M::kReview, M::kFailed, true},
           {M::kCompleted, M::kIndexing, false},
           {M::kReview, M::kCreated, false},
           {M::kIndexing, M::kRedacting, false},
           {M::kIndexing, M::kDetecting, false},
           {M::kCompleted, M::kCancelled, false},
           {M::kCancelled, M::kReview, true},
       }) {
    EXPECT_EQ(move_allowed(c.from, c.to), c.allowed) << status_name(c.from) << " -> " << status_name(c.to);
  }
  struct DocumentCase {
    D from, to;
    bool allowed;
  };
  for (const DocumentCase& c : std::vector<DocumentCase>{
           {D::kIndexed, D::kDetecting, true},
           {D::kDetecting, D::kDetected, true},
           {D::kReviewed, D::kRedacted, true},
           {D::kRedacted, D::kReviewing, true},
           {D::kFailed, D::kReviewed, true},
           {D::kIndexed, D::kRedacted, false},
           {D::kDetected, D::kRedacted, false},
           {D::kDetected, D::kIndexed, false},
           {D::kReviewed, D::kRedacting, false},
       }) {
    EXPECT_EQ(move_allowed(c.from, c.to), c.allowed) << status_name(c.from) << " -> " << status_name(c.to);
  }
}

TEST(Statuses, ARefusedMoveWritesNothingAndAnAllowedOneLands) {
  auto registry = deferrable(init_registry_db(":memory:"));
  JobRepository jobs(*registry);
  const std::string job = jobs.create({}).job_id;
  jobs.update_status(job, MatterStatus::kCompleted);
  EXPECT_THROW(jobs.update_status(job, MatterStatus::kIndexing), StatusMoveRefused);
  EXPECT_EQ(jobs.get(job)->status, "completed");
  EXPECT_TRUE(jobs.get(job)->completed_at);
  jobs.update_status("no-such-matter", MatterStatus::kReview);  // nothing to move, nothing written

  auto matter = deferrable(init_matter_db(":memory:"));
  DocumentRepository documents(*matter);
  const std::string doc = documents.create_from_params(job, {"a.pdf", "/src/a.pdf", "hash", 10, 1}).document_id;
  EXPECT_THROW(documents.update_status(doc, DocumentStatus::kRedacted), StatusMoveRefused);
  EXPECT_EQ(documents.get(doc)->status, "indexed");
  documents.update_status(doc, DocumentStatus::kReviewed);
  documents.update_status(doc, DocumentStatus::kRedacted);
  EXPECT_EQ(documents.get(doc)->status, "redacted");
}

}  // namespace
}  // namespace velloran::db
