// A record's API form is the stored row, column for column and byte for
// byte: clients read these objects as the rows they always were, and a
// column added to a table without its record shows here.
#include <gtest/gtest.h>

#include "db/document_repository.h"
#include "db/record_json.h"
#include "db/schema.h"

namespace velloran::db {
namespace {

// Gives each test an empty matter database in memory, with the repositories sharing one
// connection. The tests write through the repositories, then compare row_json of the record with
// the row read by plain SQL.
class RecordJson : public ::testing::Test {
 protected:
  // Must come first, because the repositories below are built on it. A ":memory:" database belongs
  // to its connection, so a second connection would not see these rows.
  std::shared_ptr<db::DeferredCommitConnection> conn = db::deferrable(db::init_matter_db(":memory:"));
  db::ManifestRepository manifests{*conn};
  db::OutputRepository outputs{*conn};
  db::PageRepository pages{*conn};
  db::CandidateRepository candidates{*conn};

  // The yardstick: SELECT * brings in every column, so one that the record lacks makes the two
  // texts differ. Table and key are spliced in because SQL cannot bind names; only the id is
  // bound. The row must exist, as the result is dereferenced unchecked.
  std::string stored(const std::string& table, const std::string& key, const std::string& id) {
    return conn->query_one("SELECT * FROM " + table + " WHERE " + key + " = ?", {id})->json().dump();
  }
  // Creates the parent document that the pages, manifests and outputs of a test refer to.
  std::string document() {
    return db::DocumentRepository(*conn).create_from_params("j1", {"a.pdf", "/src/a.pdf", "h", 10, 2}).document_id;
  }
};

TEST_F(RecordJson, ManifestsAndOutputsAreTheirStoredRows) {
  const std::string d = document();
  engine::Manifest plan;
  plan.document_path = "/src/a.pdf";
  plan.original_sha256 = "abc";
  // The page number appears twice, as the map key and as the last value of the box, and the two
  // agree.
  plan.entries_by_page[1] = {{{1, 2, 3, 4, 1}, engine::CandidateCategory::kEmail, "EMAIL", {"s40"}, std::nullopt}};
  const db::ManifestRecord manifest = manifests.create("j1", d, plan);
  // Read back through get, so this covers the reading of the columns and not just what create
  // returned.
  EXPECT_EQ(row_json(*manifests.get(manifest.manifest_id)).dump(),
            stored("manifests", "manifest_id", manifest.manifest_id));
  EXPECT_EQ((*manifest.stored_plan())["original_sha256"], "abc");

  // Without a validation (its column null), with one, and with a file size set.
  const db::OutputRecord pending =
      outputs.create("j1", d, manifest.manifest_id, {"/out/a.pdf", 1, 0, 1, "def", true, std::nullopt});
  // Here the record returned by create is compared directly, so it must already hold the row as
  // stored.
  EXPECT_EQ(row_json(pending).dump(), stored("outputs", "output_id", pending.output_id));
  outputs.update_validation(pending.output_id, {true, 1, 1, "abc", "def", {"page_count_match"}, {}});
  // Set by plain SQL on the only row in the table, and committed by hand because no repository
  // does it here.
  conn->execute("UPDATE outputs SET file_size_bytes = 2048");
  conn->commit();
  EXPECT_EQ(row_json(*outputs.get(pending.output_id)).dump(), stored("outputs", "output_id", pending.output_id));
  // The list form is the same row text inside brackets, with nothing added around it.
  EXPECT_EQ(records_json(outputs.list_by_job("j1")).dump(),
            "[" + stored("outputs", "output_id", pending.output_id) + "]");
}

TEST_F(RecordJson, DocumentsAreTheirStoredRows) {
  db::DocumentRepository documents(*conn);
  const std::string d = document();
  EXPECT_EQ(row_json(*documents.get(d)).dump(), stored("documents", "document_id", d));
  // Detected, warned about, failed and excluded: every nullable column set.
  documents.mark_detected(d, {.signatures = true, .pii = true});
  documents.set_conversion_warnings(d, Json::array({Json{{"kind", "font"}, {"detail", "substituted"}}}));
  // The error and the phase are separate arguments here, so failure_phase reads back as it was
  // given.
  documents.update_status(d, DocumentStatus::kFailed, std::string("Unreadable"), std::string("detection"));
  documents.set_exclusion(d, "2026-01-01T00:00:00+00:00", "duplicate", std::string("a copy"), true, std::string("d0"));
  const DocumentRecord back = *documents.get(d);
  EXPECT_EQ(row_json(back).dump(), stored("documents", "document_id", d));
  EXPECT_TRUE(back.exclusion_note_suppressed);
  EXPECT_EQ(back.failure_phase, "detection");
  EXPECT_EQ(back.info().filename, "a.pdf");
  ASSERT_TRUE(back.warnings());
  EXPECT_EQ((*back.warnings())[0]["kind"], "font");
  // Text that is not JSON makes warnings() answer with none instead of throwing, so one bad column
  // does not block reading the document.
  conn->execute("UPDATE documents SET conversion_warnings_json = 'not a list'");
  conn->commit();
  EXPECT_FALSE(documents.get(d)->warnings());
}

TEST_F(RecordJson, AuditRowsAreTheirStoredRows) {
  db::ReviewActionRepository reviews(*conn);
  const std::string d = document();
  const db::PageRecord page = pages.create(d, 1);
  engine::Candidate c;
  c.bbox = {1, 2, 3, 4, 1};
  c.category = engine::CandidateCategory::kPhone;
  c.method = engine::DetectorMethod::kManual;
  const std::string box = candidates.create(c, d, page.page_id).candidate_id;
  // The box is tagged before the action is written. The action below is given no tags, yet its row
  // holds s40: create takes them from the box as it stands at that moment.
  candidates.update_tags_and_reason(box, {"s40"}, std::string("third party"));
  db::NewReviewAction accept{"j1", d, page.page_id, box, "accept", db::OPERATOR};
  accept.old_status = "pending";
  accept.new_status = "accepted";
  const db::ActionRecord written = reviews.create(accept);
  EXPECT_EQ(written.tags_json, R"(["s40"])");
  const db::ActionRecord back = reviews.list_by_candidate(box).at(0);
  EXPECT_EQ(row_json(back).dump(), stored("review_actions", "action_id", written.action_id));
  EXPECT_EQ(row_json(written), row_json(back)) << "create answers the row as written";
  EXPECT_EQ(back.tags_as_written(), Json::array({"s40"}));
  // An action without geometry reads as null, while one without detail reads as an empty object.
  EXPECT_TRUE(back.old_bbox().is_null());
  EXPECT_EQ(back.detail(), Json::object());
  // Puts in values that the repository calls above do not write, to see how the record reads them.
  conn->execute(
      "UPDATE review_actions SET old_bbox_json = '{\"x\":1}', detail_json = 'not json', tags_json = '[\"s40\", 2]'");
  conn->commit();
  const db::ActionRecord odd = reviews.list_by_candidate(box).at(0);
  EXPECT_EQ(odd.old_bbox()["x"], 1);
  // Unreadable detail falls back to the same empty object as absent detail.
  EXPECT_EQ(odd.detail(), Json::object());
  EXPECT_EQ(odd.tags_as_written(), Json::array({"s40", 2})) << "the log keeps what was written";

  // Geometry is stored as given; a detail with its keys sorted at every level.
  db::NewReviewAction resize{"j1", d, page.page_id, box, "resize", db::OPERATOR};
  resize.old_bbox = Json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}};
  // Excluding concerns the whole document, so there is no page and no box to name.
  db::NewReviewAction exclude{"j1", d, std::nullopt, std::nullopt, "exclude_document", db::OPERATOR};
  exclude.detail = Json{{"reason", "duplicate"}, {"evidence", Json{{"same_text", true}, {"pages", 2}}}};
  // The geometry keeps the order x, y, w, h; sorted keys would have given h, w, x, y.
  EXPECT_EQ(reviews.create(resize).old_bbox_json, R"({"x":1,"y":2,"w":3,"h":4})");
  // Sorting reaches the nested object too: evidence moves ahead of reason, and pages ahead of
  // same_text.
  EXPECT_EQ(reviews.create(exclude).detail_json, R"({"evidence":{"pages":2,"same_text":true},"reason":"duplicate"})");
}

// Stands outside the fixture because the jobs table lives in the registry database, which has its
// own schema.
TEST(RecordJsonRegistry, MattersAreTheirStoredRows) {
  std::shared_ptr<db::DeferredCommitConnection> conn = db::deferrable(db::init_registry_db(":memory:"));
  db::JobRepository jobs(*conn);
  db::NewJob plain;
  const db::MatterRecord fresh = jobs.create(plain);
  auto stored = [&](const std::string& id) {
    return conn->query_one("SELECT * FROM jobs WHERE job_id = ?", {id})->json().dump();
  };
  // A job made with nothing filled in covers the columns at their defaults; the full one below
  // covers the optional ones.
  EXPECT_EQ(row_json(fresh).dump(), stored(fresh.job_id));
  db::NewJob full;
  full.source_path = "/cases/smith";
  full.matter_name = "Smith SAR";
  // The default policy is stored as JSON, and the render_dpi of 300 checked further down is read
  // back out of it.
  full.detection_policy = engine::DetectionPolicy{}.to_json();
  full.subject_emails = std::vector<std::string>{"jo@example.org"};
  full.received_date = "2026-12-01";
  const db::MatterRecord named = jobs.create(full);
  jobs.update_status(named.job_id, db::MatterStatus::kIndexing);
  // Only the two named counts are given; the other members of the argument keep their defaults.
  jobs.update_counts(named.job_id, {.document_count = 3, .page_count = 9});
  const db::MatterRecord back = *jobs.get(named.job_id);
  EXPECT_EQ(row_json(back).dump(), stored(named.job_id));
  EXPECT_EQ(back.status, "indexing");
  EXPECT_EQ(back.page_count, 9);
  // The column holds JSON text, and the accessor of nearly the same name parses it into a list.
  EXPECT_EQ(back.subject_emails_json, R"(["jo@example.org"])");
  EXPECT_EQ(back.subject_emails(), std::vector<std::string>{"jo@example.org"});
  EXPECT_TRUE(back.requester_emails().empty());
  EXPECT_FALSE(back.excluded_files());  // never recorded: no list, not an empty one
  jobs.set_excluded_files(named.job_id, Json::array({Json{{"filename", "a.xyz"}, {"kind", "unsupported"}}}));
  EXPECT_EQ((*jobs.get(named.job_id)->excluded_files())[0]["filename"], "a.xyz");
  // The list is only partly text: the number 3 is dropped on reading and the address is kept.
  conn->execute("UPDATE jobs SET requester_emails_json = '[\"x@example.org\", 3]' WHERE job_id = ?", {named.job_id});
  conn->commit();
  EXPECT_EQ(jobs.get(named.job_id)->requester_emails(), std::vector<std::string>{"x@example.org"});
  // A job created without a policy reads as an empty object, which differs from the unusable
  // policy below that reads as none.
  EXPECT_EQ(fresh.policy_object(), Json::object());
  EXPECT_EQ((*back.policy_object())["render_dpi"], 300);
  conn->execute("UPDATE jobs SET detection_policy = '[1]' WHERE job_id = ?", {named.job_id});
  conn->commit();
  EXPECT_FALSE(jobs.get(named.job_id)->policy_object()) << "a stored policy that is not an object reads as none";
}

TEST_F(RecordJson, PagesAreTheirStoredRows) {
  const std::string d = document();
  // As first written (its nullable columns null), then drawn, viewed, done
  // and measured with hidden text.
  const db::PageRecord fresh = pages.create(d, 1);
  // A page created with only a document and a number leaves its optional columns null, and those
  // nulls must appear in the JSON as well.
  EXPECT_EQ(row_json(fresh).dump(), stored("pages", "page_id", fresh.page_id));
  const db::PageRecord drawn = pages.create(d, 2, 2480, 3508, 300, true);
  // Each update fills different columns of the same row, so the comparison below covers them
  // together.
  pages.update_render_path(drawn.page_id, "/renders/p2.png");
  pages.mark_first_viewed(drawn.page_id);
  pages.update_review_status(drawn.page_id, db::PageStatus::kConfirmedClear);
  pages.update_ocr_status(drawn.page_id, "completed");
  engine::HiddenText hidden;
  hidden.characters = 5;
  hidden.lines.push_back({{10, 20, 30, 40, 2}, engine::HiddenReason::kSameColour, 5, ""});
  pages.update_hidden_text(drawn.page_id, hidden);
  const db::PageRecord back = *pages.get(drawn.page_id);
  EXPECT_EQ(row_json(back).dump(), stored("pages", "page_id", drawn.page_id));
  EXPECT_EQ(back.review_status, db::PageStatus::kConfirmedClear);
  // Stops the test here if there is no value, because the lines below dereference it.
  ASSERT_TRUE(back.hidden_text());
  EXPECT_EQ(back.hidden_text()->characters, 5);
  EXPECT_EQ(back.hidden_text()->lines.at(0).reason, engine::HiddenReason::kSameColour);
}

TEST_F(RecordJson, BoxesAreTheirStoredRowsAndReadTheirColumnsByOneRule) {
  const std::string d = document();
  const db::PageRecord page = pages.create(d, 1);
  engine::Candidate c;
  c.bbox = {10, 20, 30, 40, 1};
  c.category = engine::CandidateCategory::kEmail;
  c.method = engine::DetectorMethod::kHeuristicPii;
  // A fraction, so the textual comparison also shows that the number is written the same way by
  // the record and by the row.
  c.confidence = 0.87;
  c.label = "jo@example.org";
  c.metadata = Json{{"source", "text"}};
  const db::CandidateRecord plain = candidates.create(c, d, page.page_id, "pii-1");
  EXPECT_EQ(row_json(plain).dump(), stored("candidates", "candidate_id", plain.candidate_id));
  EXPECT_TRUE(plain.tags().empty());

  // Grounds as the operator leaves them, and a stored tag list only partly
  // text: the API shows the column as stored, the record reads its text tags.
  candidates.update_tags_and_reason(plain.candidate_id, {"s40"}, std::string("third party"));
  // Written by SQL because the repository call above takes a list of strings and could not store
  // the 7.
  conn->execute("UPDATE candidates SET tags_json = '[\"s40\", 7, \"\", \"s31\"]' WHERE candidate_id = ?",
                {plain.candidate_id});
  conn->commit();
  const db::CandidateRecord back = *candidates.get(plain.candidate_id);
  EXPECT_EQ(row_json(back).dump(), stored("candidates", "candidate_id", plain.candidate_id));
  // The number and the empty text are dropped, and the remaining tags keep their order. The row
  // comparison above still shows all four, as the API form is not filtered.
  EXPECT_EQ(back.tags(), (std::vector<std::string>{"s40", "s31"}));
  EXPECT_EQ(back.metadata()["source"], "text");
  // The engine's box must use the same filtered tags, so that the engine and the record never
  // disagree about a partly unreadable column.
  const engine::Candidate engine_box = back.to_candidate();
  EXPECT_EQ(engine_box.tags, back.tags());
  EXPECT_EQ(engine_box.operator_reason, "third party");
  EXPECT_EQ(engine_box.bbox.y, 20);
  EXPECT_DOUBLE_EQ(engine_box.confidence, 0.87);
}

}  // namespace
}  // namespace velloran::db
