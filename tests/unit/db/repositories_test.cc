/*
 * Checks the repositories against fresh in-memory databases, along with the clock text they stamp
 * rows with and the text form of a converted source id. Each of the two fixtures opens one
 * connection and hands it to its repositories, so rows written through one are visible to the
 * others and to raw SQL run on conn. Foreign keys are enforced, so a test creates a document
 * before its pages and a page before its candidates. Tests mostly write through a repository and
 * read back through it, using raw SQL to force ties in created_at or to plant text that does not
 * parse.
 */
#include <gtest/gtest.h>

#include "common/clock.h"
#include "db/candidate_repository.h"
#include "db/document_repository.h"
#include "db/job_repository.h"
#include "db/manifest_repository.h"
#include "db/page_repository.h"
#include "db/propagation_group_repository.h"
#include "db/record_json.h"
#include "db/review_action_repository.h"
#include "db/schema.h"

namespace velloran::db {
namespace {

// Rows are compared by timestamp as text, so the order has to hold for the strings themselves. A
// tight loop can call the clock twice within one microsecond, and the second call must still
// return a larger string.
TEST(Clock, NowIsoIsStrictlyIncreasingText) {
  std::string prev = now_iso();
  for (int i = 0; i < 2000; ++i) {
    std::string next = now_iso();
    ASSERT_LT(prev, next);
    prev = next;
  }
  EXPECT_EQ(prev.substr(prev.size() - 6), "+00:00");
}

// A whole second is written without a fraction, so the two texts first differ at index 19, where
// one has '+' and the other '.'. In ASCII '+' (0x2B) comes before '.' (0x2E), which keeps text
// order equal to time order.
TEST(Clock, WholeSecondsSortBeforeAMicrosecondLaterAndClockStepsAreAbsorbed) {
  EXPECT_EQ(format_iso_micros(1767225600LL * 1000000), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(format_iso_micros(1767225600LL * 1000000 + 1), "2026-01-01T00:00:00.000001+00:00");
  EXPECT_LT(format_iso_micros(1767225600LL * 1000000), format_iso_micros(1767225600LL * 1000000 + 1));

  int64_t fake = 1767225600LL * 1000000;
  // The lambda captures fake by reference, so the subtraction below is seen by the next now_iso
  // call without installing a new source.
  set_clock_source_for_testing([&fake] { return fake; });
  std::string a = now_iso();
  fake -= 5000000;  // the system clock steps back five seconds
  std::string b = now_iso();
  std::string c = now_iso();
  // The source is removed before fake goes out of scope; left installed, it would make later
  // now_iso calls in this process read a dead local.
  set_clock_source_for_testing(nullptr);
  // Earlier calls in the same process may have handed out later real times, so this exact value
  // depends on the newly installed source not being held back by them.
  EXPECT_EQ(a, "2026-01-01T00:00:00+00:00");
  // The source now reads five seconds earlier, so the clock returns the last value plus one
  // microsecond instead, and plus one more for the third call.
  EXPECT_EQ(b, "2026-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(c, "2026-01-01T00:00:00.000002+00:00");
}

class Registry : public ::testing::Test {
 protected:
  // The connection is declared before the repository because members are built in declaration
  // order and the repository is constructed from *conn. GoogleTest builds a new fixture object for
  // each test, so no rows carry over.
  std::shared_ptr<DeferredCommitConnection> conn = deferrable(init_registry_db(":memory:"));
  JobRepository jobs{*conn};
};

TEST_F(Registry, CreateStoresPolicyAndEmailsAsJson) {
  NewJob j;
  j.detection_policy = engine::DetectionPolicy{}.to_json();
  j.subject_emails = std::vector<std::string>{};
  j.matter_name = "Smith SAR";
  db::MatterRecord row = jobs.create(j);
  EXPECT_EQ(row.status, "created");
  // An empty list and an unset one are kept apart: the empty vector is stored as "[]", while the
  // requester list that was never set stays null.
  EXPECT_EQ(row.subject_emails_json.value(), "[]");
  EXPECT_FALSE(row.requester_emails_json);
  EXPECT_EQ(Json::parse(row.detection_policy.value())["render_dpi"], 300);
  EXPECT_EQ(row.progress_total, 0);
  // Both columns must come from a single clock reading. Since now_iso never repeats a value, two
  // separate calls would make them differ.
  EXPECT_EQ(row.created_at, row.updated_at);

  NewJob plain;
  // A policy that is valid JSON but not an object is dropped without an error, and the row is
  // created with a null policy.
  plain.detection_policy = Json("not a map");
  EXPECT_FALSE(jobs.create(plain).detection_policy);
}

TEST_F(Registry, ListingOrderFilterAndCount) {
  db::MatterRecord a = jobs.create({});
  db::MatterRecord b = jobs.create({});
  db::MatterRecord c = jobs.create({});
  // Same created_at: the later insert comes first.
  conn->execute("UPDATE jobs SET created_at = 'same'");
  conn->commit();
  // Archiving splits the three jobs: the default listing and count see only the two active ones,
  // the listing with true sees only the archived one, and ids_and_workspaces still returns all
  // three.
  jobs.archive(c.job_id, true);
  auto active = jobs.list_jobs();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].job_id, b.job_id);
  EXPECT_EQ(active[1].job_id, a.job_id);
  auto archived = jobs.list_jobs(std::nullopt, true);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].job_id, c.job_id);
  EXPECT_EQ(jobs.count_jobs(), 2);
  jobs.update_status(a.job_id, db::MatterStatus::kReview);
  EXPECT_EQ(jobs.count_jobs(std::string("review")), 1);
  // The active order is b, then a. With both trailing arguments at 1, the page holds one row and
  // skips one, which leaves a.
  EXPECT_EQ(jobs.list_jobs(std::nullopt, false, 1, 1)[0].job_id, a.job_id);
  EXPECT_EQ(jobs.ids_and_workspaces().size(), 3u);
}

TEST_F(Registry, StatusWritesClearCompletionAndErrors) {
  std::string id = jobs.create({}).job_id;
  jobs.update_status(id, db::MatterStatus::kFailed, std::string("boom"));
  EXPECT_EQ(jobs.get(id)->error_message.value(), "boom");
  // No error text is passed here, so the earlier "boom" is cleared as the completion stamp is set.
  // Moving on to review then clears that stamp, so completed_at is present only while the job is
  // completed.
  jobs.update_status(id, db::MatterStatus::kCompleted);
  EXPECT_TRUE(jobs.get(id)->completed_at);
  EXPECT_FALSE(jobs.get(id)->error_message);
  jobs.update_status(id, db::MatterStatus::kReview);
  EXPECT_FALSE(jobs.get(id)->completed_at);
  conn->rollback();
}

TEST_F(Registry, PartialUpdatesWriteOnlyWhatIsGiven) {
  std::string id = jobs.create({}).job_id;
  std::string before = jobs.get(id)->updated_at;
  // An update with no fields set must not touch the row at all, not even updated_at.
  jobs.update_counts(id, {});
  EXPECT_EQ(jobs.get(id)->updated_at, before);
  jobs.update_counts(id, {.page_count = 7});
  db::MatterRecord after = *jobs.get(id);
  EXPECT_EQ(after.page_count, 7);
  EXPECT_EQ(after.document_count, 0);
  // A strict comparison works even when both writes land in the same microsecond, because the
  // clock never returns equal text twice.
  EXPECT_GT(after.updated_at, before);

  // An empty string is a value and is stored as such, whereas nullopt means the field is not
  // written, so the description stays null. An unknown id gives back nullopt and does not throw.
  auto renamed = jobs.update_matter(id, std::string(""), std::nullopt);
  EXPECT_EQ(renamed->matter_name.value(), "");
  EXPECT_FALSE(renamed->matter_description);
  EXPECT_FALSE(jobs.update_matter("nope", std::string("x"), std::nullopt).has_value());
}

class Matter : public ::testing::Test {
 protected:
  // As in the fixture above, the connection comes first so that it exists before the repositories
  // built from it and outlives them.
  std::shared_ptr<DeferredCommitConnection> conn = deferrable(init_matter_db(":memory:"));
  DocumentRepository documents{*conn};
  PageRepository pages{*conn};
  CandidateRepository candidates{*conn};
  ReviewActionRepository reviews{*conn};
  PropagationGroupRepository groups{*conn};
  ManifestRepository manifests{*conn};
  OutputRepository outputs{*conn};

  // Documents made here belong to job j1 and share the same hash and size, so tests tell them
  // apart by the returned id and by filename.
  std::string doc(const std::string& filename = "a.pdf") {
    return documents.create_from_params("j1", {filename, "/src/" + filename, "hash", 10, 2}).document_id;
  }
  // Gives an accepted 10 by 10 box marked for redaction; tests change only the fields they care
  // about. The page argument goes into the bbox alone, while the page row a box belongs to is
  // chosen when it is stored.
  engine::Candidate box(int64_t x, int64_t y, int64_t page = 1) {
    engine::Candidate c;
    c.bbox = {x, y, 10, 10, page};
    c.category = engine::CandidateCategory::kEmail;
    c.method = engine::DetectorMethod::kHeuristicPii;
    c.confidence = 1.0;
    c.should_redact = true;
    c.status = engine::CandidateStatus::kAccepted;
    return c;
  }
};

// The listing sorts by filename first, so a.pdf leads although it was inserted second. The two
// documents called same.pdf then tie and fall back to the order they were added.
TEST_F(Matter, DocumentsWithTheSameNameKeepInsertionOrder) {
  std::string first = doc("same.pdf");
  std::string other = doc("a.pdf");
  std::string second = doc("same.pdf");
  auto list = documents.list_by_job("j1");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].document_id, other);
  EXPECT_EQ(list[1].document_id, first);
  EXPECT_EQ(list[2].document_id, second);
}

TEST_F(Matter, FailurePhaseOnlyForFailedAndDetectorStamps) {
  std::string d = doc();
  // A failure phase passed with a status other than failed is discarded, so a set failure_phase
  // can be taken to mean the document failed.
  documents.update_status(d, db::DocumentStatus::kIndexed, std::nullopt, std::string("detection"));
  EXPECT_FALSE(documents.get(d)->failure_phase.has_value());
  documents.update_status(d, db::DocumentStatus::kFailed, std::string("bad"), std::string("detection"));
  EXPECT_EQ(documents.get(d)->failure_phase.value(), "detection");

  documents.mark_detected(d, {.signatures = true, .credentials = true});
  DocumentRecord r = *documents.get(d);
  ASSERT_TRUE(r.detected_signatures_at);
  // Detectors marked in one call share one stamp; separate clock readings would differ. The
  // detector left out keeps its null, and the empty set further down writes nothing, leaving
  // updated_at as it was.
  EXPECT_EQ(r.detected_signatures_at, r.detected_credentials_at);
  EXPECT_FALSE(r.detected_pii_at.has_value());
  std::string before = r.updated_at;
  documents.mark_detected(d, {});
  EXPECT_EQ(documents.get(d)->updated_at, before);
}

TEST_F(Matter, ExclusionColumnsSetAndCleared) {
  std::string d = doc();
  documents.set_exclusion(d, "2026-01-01T00:00:00+00:00", "duplicate", std::string("note"), true, std::string("d0"));
  DocumentRecord r = *documents.get(d);
  EXPECT_TRUE(r.exclusion_note_suppressed);
  EXPECT_EQ(r.status, "indexed");  // exclusion never changes status
  documents.clear_exclusion(d);
  r = *documents.get(d);
  EXPECT_FALSE(r.excluded_at.has_value());
  // Clearing resets the suppression flag together with the date, so a later exclusion does not
  // start with the old flag.
  EXPECT_FALSE(r.exclusion_note_suppressed);
}

TEST_F(Matter, PagesBatchFirstViewAndUniqueness) {
  std::string d = doc();
  std::vector<engine::PageCandidates> batch(3);
  for (int i = 0; i < 3; ++i) batch[i] = {i + 1, 2480, 3508, {}, std::nullopt};
  // The ids come back in the order of the batch, so ids[i] belongs to page i + 1. The pages of one
  // batch also share a single created_at.
  auto ids = pages.create_batch(d, batch);
  ASSERT_EQ(ids.size(), 3u);
  auto list = pages.list_by_document(d);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].page_id, ids[i]);
    EXPECT_EQ(list[i].render_width_px.value(), 2480);
    EXPECT_EQ(list[i].created_at, list[0].created_at);
  }
  // The return value tells whether this call set the stamp. A second view returns false and keeps
  // the time of the first.
  EXPECT_TRUE(pages.mark_first_viewed(ids[0]));
  std::string first = pages.get(ids[0])->first_viewed_at.value();
  EXPECT_FALSE(pages.mark_first_viewed(ids[0]));
  EXPECT_EQ(pages.get(ids[0])->first_viewed_at.value(), first);
  // Page 2 is already there from the batch, and a document may hold each page number only once.
  EXPECT_THROW(pages.create(d, 2), IntegrityError);
  // The rollback ends the failed insert's transaction. Page 3 can still be read afterwards, so the
  // batch must have been committed before this point.
  conn->rollback();
  EXPECT_EQ(pages.get_by_number(d, 3)->page_id, ids[2]);
}

TEST_F(Matter, CandidatesRoundTripAndOrder) {
  std::string d = doc();
  std::string p = pages.create(d, 1).page_id;
  // Boxes are given in reverse of their reading order: (50,30), (10,30), (5,5). Ids follow the
  // input while the listing sorts by y and then x, giving ids[2], ids[1], ids[0].
  engine::PageCandidates page{1, 2480, 3508, {box(50, 30), box(10, 30), box(5, 5)}, std::nullopt};
  page.candidates[0].context = std::string(600, 'c');
  page.candidates[0].metadata = Json{{"classification", "personal"}};
  page.candidates[1].should_redact = false;
  auto ids = candidates.create_batch(page, d, p, "pii-1");
  auto rows = candidates.list_by_page(p);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].candidate_id, ids[2]);  // y, then x
  EXPECT_EQ(rows[1].candidate_id, ids[1]);
  // should_redact is stored as a proposed action, with false becoming "retain". Status is separate
  // from it, which is why the count at the end finds all three boxes accepted.
  EXPECT_EQ(rows[1].proposed_action, "retain");
  const CandidateRecord first = *candidates.get(ids[0]);
  // The 600 characters of context set above are cut to 500 when stored.
  EXPECT_EQ(first.context.size(), 500u);
  EXPECT_EQ(first.detector_version, "pii-1");
  auto back = candidates.get_as_candidate(ids[0]);
  EXPECT_EQ(back->bbox, page.candidates[0].bbox);
  EXPECT_EQ(back->metadata["classification"], "personal");
  EXPECT_TRUE(back->should_redact);
  EXPECT_EQ(candidates.count_by_status(p), (std::map<std::string, int64_t>{{"accepted", 3}}));
}

// The schedule's boxes: the Matter's included documents in the order they
// came, each one's pages by number (whatever order they were stored in),
// each page's kept boxes top to bottom, then left to right.
TEST_F(Matter, TheScheduleReadsKeptBoxesByDocumentPageAndPlace) {
  // Arrival order z, a, x disagrees with filename order on purpose: the schedule follows arrival,
  // unlike list_by_job, which sorts by name.
  const std::string first = doc("z.pdf"), second = doc("a.pdf"), excluded = doc("x.pdf");
  const std::string first_p2 = pages.create(first, 2).page_id, first_p1 = pages.create(first, 1).page_id;
  const std::string second_p1 = pages.create(second, 1).page_id, excluded_p1 = pages.create(excluded, 1).page_id;
  // The boxes keep bbox page 1 even when stored under page 2. The expected order can therefore
  // only come from the number on the page row, not from the one inside the box.
  auto add = [&](const std::string& d, const std::string& p, int64_t x, int64_t y, bool kept = true) {
    engine::Candidate c = box(x, y);
    if (!kept) c.status = engine::CandidateStatus::kRejected;
    return candidates.create(c, d, p).candidate_id;
  };
  const std::string b1 = add(second, second_p1, 5, 5);
  const std::string b2 = add(first, first_p2, 90, 10), b3 = add(first, first_p2, 10, 10);
  const std::string b4 = add(first, first_p1, 10, 80), b5 = add(first, first_p1, 50, 20);
  // This box and the next sit at (1,1), so each would lead its page if it were let through. One is
  // dropped for its rejected status, the other because its document is excluded.
  add(first, first_p1, 1, 1, /*kept=*/false);
  add(excluded, excluded_p1, 1, 1);
  documents.set_exclusion(excluded, "2026-01-01T00:00:00+00:00", "other", std::nullopt, false, std::nullopt);

  std::vector<std::string> order;
  for (const ScheduledBox& b : candidates.redactions_by_job("j1")) {
    order.push_back(b.candidate_id);
    EXPECT_EQ(b.filename, b.document_id == first ? "z.pdf" : "a.pdf");
  }
  // Document z comes first: page 1 gives b5 (y 20) and b4 (y 80), then page 2 gives b3 and b2,
  // which share y 10 and are split by x 10 and 90. Document a follows with b1.
  EXPECT_EQ(order, (std::vector<std::string>{b5, b4, b3, b2, b1}));
}

// Non-empty strings in a JSON array are kept in order, and other elements are skipped one by one
// without losing the rest. Text that is no array, does not parse, is empty or is null reads as no
// tags and never throws.
TEST_F(Matter, ABoxsStoredTagsAreReadByOneRuleWhereverTheyAreRead) {
  std::string d = doc();
  std::string p = pages.create(d, 1).page_id;
  std::string id = candidates.create(box(1, 1), d, p).candidate_id;
  using Tags = std::vector<std::string>;
  const struct {
    std::optional<std::string> stored;
    Tags read;
  } cases[] = {
      {R"(["corporate_proprietary","out_of_scope"])", {"corporate_proprietary", "out_of_scope"}},
      {R"(["out_of_scope","",null,1,{"a":1},["x"],"false_positive"])", {"out_of_scope", "false_positive"}},
      {R"({"tags":["out_of_scope"]})", {}},
      {"not json", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A case without stored text binds a JSON null, which puts SQL NULL in the column; that is
    // distinct from the empty-string case above it.
    conn->execute("UPDATE candidates SET tags_json = ? WHERE candidate_id = ?",
                  {c.stored ? Json(*c.stored) : Json(nullptr), id});
    EXPECT_EQ(candidate_tags(candidates.get(id)->tags_json), c.read) << c.stored.value_or("(null)");
    // The manifest's reading of the box: the same tags.
    EXPECT_EQ(candidates.get_as_candidate(id)->tags, c.read) << c.stored.value_or("(null)");
  }
}

TEST_F(Matter, StatusChangesClearOnlyTheClashNote) {
  std::string d = doc();
  std::string p = pages.create(d, 1).page_id;
  engine::Candidate c = box(1, 1);
  c.metadata = Json{{"classification", "x"}};
  std::string id = candidates.create(c, d, p).candidate_id;
  // The clash is added under its own detector_clash key, beside whatever metadata the box already
  // has, so a later status change can remove that key and leave "classification" in place.
  candidates.record_detector_clash(id, Json{{"conflicting_candidate_id", id}, {"detector_proposed", "keep"}});
  conn->commit();
  EXPECT_TRUE(Json::parse(candidates.get(id)->metadata_json.value()).contains("detector_clash"));
  candidates.update_status(id, "accepted");  // the same status still answers the clash
  EXPECT_EQ(Json::parse(candidates.get(id)->metadata_json.value()), (Json{{"classification", "x"}}));

  std::string lone = candidates.create(box(2, 2), d, p).candidate_id;
  candidates.record_detector_clash(lone, Json{{"x", 1}});
  candidates.update_status(lone, "rejected");
  EXPECT_FALSE(candidates.get(lone)->metadata_json);  // left empty: stored as null

  // Metadata that cannot be parsed must not block recording a clash. The broken text is replaced
  // by a new object that holds only the clash.
  conn->execute("UPDATE candidates SET metadata_json = '{not json' WHERE candidate_id = ?", {lone});
  candidates.record_detector_clash(lone, Json{{"y", 2}});
  conn->commit();
  EXPECT_EQ(Json::parse(candidates.get(lone)->metadata_json.value()), (Json{{"detector_clash", {{"y", 2}}}}));
  // An unknown id yields an empty optional; the exception comes from calling value() on it, not
  // from the repository.
  EXPECT_THROW(candidates.get_as_candidate(std::string("missing")).value(), std::bad_optional_access);
}

TEST_F(Matter, ReviewActionRefusalsWriteNothing) {
  std::string d = doc();
  std::string p = pages.create(d, 1).page_id;
  // The action fields are given by position: job, document, page, candidate, action type,
  // provenance. The cases cover an unknown provenance, a document action that names a page, and a
  // page action that names none.
  struct Case {
    NewReviewAction action;
    const char* message;
  } cases[] = {
      {{"j1", d, p, std::nullopt, "accept", "system"}, "Unknown review action provenance: 'system'"},
      {{"j1", d, p, std::nullopt, "exclude_document", "operator"},
       "'exclude_document' is a document-level action, written without a page"},
      {{"j1", d, std::nullopt, std::nullopt, "accept", "operator"}, "'accept' is about a page; name it"},
  };
  for (const auto& c : cases) {
    try {
      reviews.create(c.action);
      // ADD_FAILURE records the problem and goes on, where FAIL would leave the test and skip the
      // remaining cases.
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A caller may not supply a reason when the action names a box, since the audit row takes its
  // reason from the box itself.
  NewReviewAction boxed{"j1", d, p, std::string("c1"), "accept", "operator"};
  boxed.reason = "mine";
  EXPECT_THROW(reviews.create(boxed), ValueError);
  // The count covers all four refusals above, so each check has to happen before the insert.
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM review_actions").get<int64_t>(), 0);
  db::ActionRecord ok = reviews.create({"j1", d, std::nullopt, std::nullopt, "exclude_document", "operator"});
  // Pins the number of fields in the serialised row; adding or removing a column changes this
  // figure.
  EXPECT_EQ(row_json(ok).size(), 18u);
}

TEST_F(Matter, AuditRowsCopyTheBoxsTagsAndReason) {
  std::string d = doc();
  std::string p = pages.create(d, 1).page_id;
  std::string c = candidates.create(box(1, 1), d, p).candidate_id;
  conn->execute("UPDATE candidates SET tags_json = '[]' WHERE candidate_id = ?", {c});
  conn->commit();
  db::ActionRecord empty_tags = reviews.create({"j1", d, p, c, "accept", "operator"});
  // An empty tag list on the box is copied as null, so audit rows show a missing value and not
  // "[]".
  EXPECT_FALSE(empty_tags.tags_json);

  candidates.update_tags_and_reason(c, {"x"}, std::string("r"));
  db::ActionRecord row = reviews.create({"j1", d, p, c, "accept", "operator"});
  EXPECT_EQ(row.tags_json.value(), R"(["x"])");
  EXPECT_EQ(row.reason.value(), "r");
  // The record returned by create must equal the one read back from the table, field for field.
  EXPECT_EQ(row_json(reviews.list_by_candidate(c).back()), row_json(row));

  // With no box to copy from, the reason given by the caller is stored as it is.
  NewReviewAction note{"j1", d, p, std::nullopt, "redetect_page", "operator"};
  note.reason = "signatures";
  EXPECT_EQ(reviews.create(note).reason.value(), "signatures");
  EXPECT_EQ(reviews.count_by_action_type("j1"), (std::map<std::string, int64_t>{{"accept", 2}, {"redetect_page", 1}}));
}

TEST_F(Matter, PagesChangedSinceTheirAssertion) {
  std::string d = doc();
  std::vector<std::string> p;
  for (int i = 1; i <= 6; ++i) p.push_back(pages.create(d, i).page_id);
  // Takes an index into p, not a page number: act(0, ...) writes to page number 1. The page at
  // index 5 gets no action and so must not be reported.
  auto act = [&](int page, const char* type, const char* provenance) {
    reviews.create({"j1", d, p[page], std::nullopt, type, provenance});
  };
  act(0, "accept_all_page", "group");  // page 0: group change, then asserted
  act(0, "complete_page", "operator");
  act(1, "complete_page", "operator");  // page 1: asserted, then a follow change
  act(1, "accept_all_page", "follow");
  act(2, "accept_all_page", "propagation");  // page 2: never asserted, changed
  act(3, "accept_all_page", "operator");     // page 3: the operator's own rows never count
  act(4, "confirm_page_clear", "operator");  // page 4: a reason after the assertion does not count
  act(4, "record_reason", "group");
  // A page counts when a group, follow or propagation change has no later assertion by the
  // operator. Index 1 was changed after being asserted and index 2 was never asserted; index 0 was
  // asserted after its change, so it drops out.
  EXPECT_EQ(reviews.pages_changed_since_assertion(p), (std::set<std::string>{p[1], p[2]}));
  EXPECT_TRUE(reviews.pages_changed_since_assertion({}).empty());
}

TEST_F(Matter, GroupsManifestsAndOutputs) {
  // An origin without a candidate is expressed by leaving the id unset, as the typed group below
  // does; an empty string is refused.
  EXPECT_THROW(groups.create({"j1", "jo@x.org", std::string("")}), ValueError);
  const GroupRecord g = groups.create({"j1", "jo@x.org", std::string("c1"), "candidate", "exact", true});
  EXPECT_TRUE(g.ignore_case);
  EXPECT_EQ(g.origin_candidate_id, "c1");
  EXPECT_EQ(g.origin_string, "jo@x.org");
  // No scope was passed, so this is the default. The typed group below names "matter" explicitly.
  EXPECT_EQ(g.scope, "document");
  const GroupRecord typed = groups.create({"j1", "Smith", std::nullopt, "typed", "exact", false, "matter"});
  EXPECT_FALSE(typed.origin_candidate_id);
  EXPECT_FALSE(typed.ignore_case);
  EXPECT_EQ(groups.list_by_origin("c1").size(), 1u);
  EXPECT_EQ(groups.list_by_job("j1").size(), 2u);

  std::string d = doc();
  engine::Manifest m;
  m.document_path = "/src/a.pdf";
  m.original_sha256 = "abc";
  m.created_at = "2026-01-01T00:00:00+00:00";
  // One entry on page 2 gives both totals checked below: one redaction on one page.
  m.entries_by_page[2] = {{{1, 2, 3, 4, 2}, engine::CandidateCategory::kEmail, "EMAIL", {"s40"}, std::string("why")}};
  const ManifestRecord first = manifests.create("j1", d, m);
  const ManifestRecord second = manifests.create("j1", d, m);
  EXPECT_EQ(first.status, "draft");
  EXPECT_EQ(first.original_sha256, "abc");
  EXPECT_EQ(first.total_redactions, 1);
  EXPECT_EQ(first.pages_with_redactions, 1);
  // With equal created_at values the later insert wins, so the second manifest is the current one.
  // Asking for a status narrows the choice first, which is how the older approved manifest is
  // found below.
  conn->execute("UPDATE manifests SET created_at = 'same'");
  conn->commit();
  EXPECT_EQ(manifests.get_by_document(d)->manifest_id, second.manifest_id);
  manifests.update_status(first.manifest_id, "approved");
  EXPECT_EQ(manifests.get_by_document(d, std::string("approved"))->manifest_id, first.manifest_id);
  // The plan is rebuilt from what the record holds and must serialise exactly like the manifest
  // that was passed in.
  EXPECT_EQ(first.plan().to_json(), m.to_json());

  engine::RedactionResult result{"/out/a.pdf", 1, 1, 1, "def", true, std::nullopt};
  const OutputRecord out = outputs.create("j1", d, first.manifest_id, result);
  EXPECT_EQ(out.validation_status, "pending");
  EXPECT_FALSE(out.file_size_bytes);
  EXPECT_TRUE(out.validation().is_null());
  // The leading false is what turns the status from "pending" to "failed"; the names of the failed
  // checks are kept in the stored JSON.
  engine::ValidationResult invalid{false, 2, 1, "abc", "def", {}, {"page_count_match"}};
  outputs.update_validation(out.output_id, invalid);
  const OutputRecord validated = *outputs.get(out.output_id);
  EXPECT_EQ(validated.validation_status, "failed");
  EXPECT_EQ(validated.validation()["checks_failed"][0], "page_count_match");
  conn->execute("UPDATE outputs SET validation_json = '{not json'");
  conn->commit();
  // Validation text that does not parse reads as JSON null, the same as an output that has not
  // been validated yet.
  EXPECT_TRUE(outputs.get(out.output_id)->validation().is_null());
}

// The id is "converted:", the format, and then an optional path after another colon. The format
// ends at the first colon after the prefix and the rest is path, so colons inside a path survive
// the round trip.
TEST(ConvertedSourceId, ReadsBackWhatItWritesAndLeavesOtherIdsAlone) {
  const std::vector<ConvertedSource> cases = {
      {"gif", std::nullopt},
      {"docx", "/home/op/case/letter.docx"},
      {"eml", "C:\\Users\\op\\mail:2024.eml"},  // a path with colons of its own
  };
  for (const ConvertedSource& c : cases) {
    auto back = ConvertedSource::from_source_id(c.to_source_id());
    ASSERT_TRUE(back) << c.to_source_id();
    EXPECT_EQ(back->format, c.format);
    EXPECT_EQ(back->original_path, c.original_path);
  }
  EXPECT_EQ((ConvertedSource{"gif", "/a/b.gif"}.to_source_id()), "converted:gif:/a/b.gif");
  // Ids without the "converted:" prefix, whether plain paths or another scheme, give nullopt, so
  // callers can test any source id this way.
  EXPECT_FALSE(ConvertedSource::from_source_id("/home/op/case/a.pdf"));
  EXPECT_FALSE(ConvertedSource::from_source_id("handoff:record-1"));
}

}  // namespace
}  // namespace velloran::db
