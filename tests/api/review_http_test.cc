// Review decisions through the API on a real Matter: each verb's audit row
// and status moves, the refusals, the grounds check, page reopening and
// document demotion, and that a verb failing part-way writes nothing.
#include <gtest/gtest.h>

#include "db/record_json.h"
#include "fixtures/pdf_fixtures.h"
#include "services/detection_dedup.h"
#include "services/review_service.h"
#include "services/service_container.h"
#include "services/telemetry_service.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// Gives each test its own served Matter holding one three-page document. Verbs go in over HTTP,
// and the stored rows are then read straight from the repositories, so a test checks what was
// written and not just what was answered. gtest builds a new fixture object for each test, so ids
// and rows do not carry over from one test to the next.
class Review : public ::testing::Test {
 protected:
  // Writes the PDF before the job is posted, because the job takes its documents from that folder.
  // The document and its pages must be registered by the time the answer arrives, as they are
  // listed straight away with no waiting.
  void SetUp() override {
    const fs::path folder = served.home.path() / "case";
    fixtures::write_simple_pdf(folder / "letter.pdf", 3);
    auto r = served.client().Post(
        "/api/v1/jobs", served.auth(),
        Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}}.dump(),
        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // The id must be stored before the first call to m(), which looks the Matter up by it.
    job_id = Json::parse(r->body)["job_id"].get<std::string>();
    auto docs = m().documents.list_by_job(job_id);
    ASSERT_EQ(docs.size(), 1u);
    document_id = docs[0].document_id;
    // Helpers turn page number n into pages[n - 1], so this relies on the repository listing pages
    // in page order.
    for (const auto& p : m().pages.list_by_document(document_id)) pages.push_back(p.page_id);
  }

  // Reaches into the container behind the server, past the HTTP layer. Writes made through it skip
  // the verbs' checks and audit rows, which lets a test set up states that the API would not give
  // directly.
  services::MatterRepos& m() { return served.app->container()->matter(job_id); }

  // A box as detection leaves it: accepted or rejected by the detector.
  std::string detected(int page, engine::CandidateStatus status, int64_t x = 100, int64_t y = 100,
                       engine::CandidateCategory category = engine::CandidateCategory::kEmail) {
    engine::Candidate c;
    // The size is fixed at 200 by 40, so tests keep boxes apart by position alone: boxes at x 100
    // and x 400 span 100 to 300 and 400 to 600. Several expectations below spell out these default
    // numbers.
    c.bbox = {x, y, 200, 40, page};
    c.category = category;
    c.confidence = 1.0;
    c.method = engine::DetectorMethod::kHeuristicPii;
    c.status = status;
    // The proposed action follows from this flag: an accepted box is stored as "redact", while a
    // rejected or a pending one is stored as "retain".
    c.should_redact = status == engine::CandidateStatus::kAccepted;
    c.label = "jo@example.org";
    const std::string page_id = pages[static_cast<size_t>(page - 1)];
    auto row =
        m().candidates.create(c, document_id, page_id, "pii-1", std::string(c.should_redact ? "redact" : "retain"));
    // Raises the page's count by hand for the box just created. The count assertions depend on it:
    // one detected box makes 1, and dismissing that box must bring it back to 0.
    m().pages.update_candidate_count(page_id, m().pages.get(page_id)->candidate_count + 1);
    // As a detection run leaves it: the document has been scanned.
    if (m().documents.get(document_id)->status == "indexed") {
      // Moves the document on from "indexed" and from no other status, so a box added later in a
      // test does not pull a document that is already further along back to detected.
      m().documents.update_status(document_id, db::DocumentStatus::kDetected);
    }
    return row.candidate_id;
  }

  // Posts one review action; returns {status, body}.
  std::pair<int, Json> act(Json body) {
    // Fills in the Matter here so that the bodies in the tests can leave it out. The body is taken
    // by value, so the caller's table entry is not changed.
    body["job_id"] = job_id;
    auto r = served.client().Post("/api/v1/review-actions", served.auth(), body.dump(), "application/json");
    EXPECT_TRUE(r);
    return {r->status, Json::parse(r->body)};
  }
  // For verbs that must succeed. It checks that the answer echoes the verb, then returns just the
  // "result" part. The checks are non-fatal, so a test runs on after a failed verb and may report
  // follow-on failures.
  Json ok(Json body) {
    auto [status, answer] = act(body);
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["action_type"], body["action_type"]);
    return answer["result"];
  }

  // The id must belong to a stored box, since the lookup is dereferenced without a check.
  std::string candidate_status(const std::string& id) { return m().candidates.get(id)->status; }
  std::string page_status(int page) {
    return std::string(db::status_name(m().pages.get(pages[static_cast<size_t>(page - 1)])->review_status));
  }
  std::string document_status() { return m().documents.get(document_id)->status; }
  // Finds rows by the box they name. Rows written for a whole page name no box and so do not
  // appear here. The tests read the result as oldest first.
  std::vector<db::ActionRecord> audit(const std::string& candidate_id) {
    return m().reviews.list_by_candidate(candidate_id);
  }
  // Counts across the whole job, so comparing it before and after a request shows that no row was
  // written for any box, page or document.
  size_t audit_rows() { return m().reviews.list_by_job(job_id).size(); }
  // Sets the status directly by its name, with no audit row and none of the checks that the
  // completion routes make.
  void set_page_status(int page, const std::string& s) {
    m().pages.update_review_status(pages[static_cast<size_t>(page - 1)], db::stored_page_status(s));
  }

  Served served;
  std::string job_id, document_id;
  // Index 0 holds the id of page 1; page numbers in the helpers count from 1.
  std::vector<std::string> pages;
};

// Takes one box through seven verbs and then compares the seven audit rows in order. The calls
// cannot be reordered: the old status and the stored grounds expected in one row are what the verb
// before it left behind.
TEST_F(Review, EachVerbWritesItsAuditRowBeforeItsStatus) {
  const std::string a = detected(1, engine::CandidateStatus::kAccepted);
  Json r = ok({{"action_type", "reject"}, {"candidate_id", a}, {"tags", {"pii_personal"}}, {"reason", "Own data"}});
  EXPECT_EQ(r["status"], "rejected");
  // The box belongs to no Select similar group, so there is no match to carry the decision to.
  EXPECT_EQ(r["propagated_to_matches"], 0);
  ok({{"action_type", "accept"}, {"candidate_id", a}, {"tags", {"pii_third_party"}}});
  // The new box is sent nested under new_bbox here. The refusal table below sends the same verb
  // with flat x, y, width and height fields.
  ok({{"action_type", "resize"},
      {"candidate_id", a},
      {"new_bbox", {{"x", 90}, {"y", 95}, {"width", 230}, {"height", 50}}}});
  ok({{"action_type", "relabel"}, {"candidate_id", a}, {"new_category", "person_name"}});
  ok({{"action_type", "record_reason"}, {"candidate_id", a}, {"tags", {"pii_third_party"}}, {"reason", "A neighbour"}});
  ok({{"action_type", "reset"}, {"candidate_id", a}});
  r = ok({{"action_type", "dismiss"}, {"candidate_id", a}});
  // A dismissal's answer leaves the field out altogether, where a rejection reports it even when
  // it is 0.
  EXPECT_FALSE(r.contains("propagated_to_matches"));

  std::vector<db::ActionRecord> rows = audit(a);
  // Fatal on a mismatch, because the loop below uses the row number to index the expected table.
  ASSERT_EQ(rows.size(), 7u);
  // The columns are Json so that nullptr can stand for a null column beside ordinary strings. Tags
  // are compared as the stored text, not as a parsed array, so their order and spacing count.
  struct Expected {
    const char* type;
    Json old_status, new_status, tags, reason;
  } expected[] = {
      {"reject", "accepted", "rejected", R"(["pii_personal"])", "Own data"},
      // Tags sent without a reason clear the stored reason.
      {"accept", "rejected", "accepted", R"(["pii_third_party"])", nullptr},
      {"resize", "accepted", "accepted", R"(["pii_third_party"])", nullptr},
      {"relabel", nullptr, nullptr, R"(["pii_third_party"])", nullptr},
      {"record_reason", "accepted", "accepted", R"(["pii_third_party"])", "A neighbour"},
      {"undo", "accepted", "pending", nullptr, nullptr},  // a reset clears the grounds
      {"remove_candidate", "pending", "dismissed", nullptr, nullptr},
  };
  // Old and new status must link up from row to row: rejected after the first row is the old
  // status of the second. Relabel breaks the chain with two nulls, since it changes the category
  // and not the status.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json row = db::row_json(rows[i]);
    SCOPED_TRACE(expected[i].type);
    EXPECT_EQ(row["action_type"], expected[i].type);
    EXPECT_EQ(row["provenance"], "operator");
    EXPECT_EQ(row["old_status"], expected[i].old_status);
    EXPECT_EQ(row["new_status"], expected[i].new_status);
    EXPECT_EQ(row["tags_json"], expected[i].tags);
    EXPECT_EQ(row["reason"], expected[i].reason);
    EXPECT_EQ(row["job_id"], job_id);
    EXPECT_EQ(row["page_id"], pages[0]);
  }
  // Boxes are stored in the audit row with the short keys w and h and without the page. The old
  // values are the defaults of detected(); the new ones are those the resize sent.
  EXPECT_EQ(rows[2].old_bbox_json, R"({"x":100,"y":100,"w":200,"h":40})");
  EXPECT_EQ(rows[2].new_bbox_json, R"({"x":90,"y":95,"w":230,"h":50})");
  // A relabel records its change in the category columns, which is why both of its status columns
  // are null.
  EXPECT_EQ(rows[3].old_category, "email");
  EXPECT_EQ(rows[3].new_category, "person_name");
  EXPECT_EQ(candidate_status(a), "dismissed");
  // detected() raised the count to 1 and the dismissal took it back to 0; the verbs in between
  // must leave it alone.
  EXPECT_EQ(m().pages.get(pages[0])->candidate_count, 0);

  // The decision reaches the local event log after the commit.
  auto events = served.app->container()->telemetry_service().list_recent(50, 0, std::string("review.accept"));
  // The list is filtered by event name and the box was accepted once, so the six other verbs must
  // not show up here.
  ASSERT_EQ(events.size(), 1u);
  Json payload = Json::parse(events[0].text("payload_json"));
  EXPECT_EQ(payload["old_status"], "rejected");
  EXPECT_EQ(payload["new_status"], "accepted");
  // The event spells out width and height, unlike the audit row. It holds the box as it was at the
  // accept, 200 by 40, and not the 230 by 50 that the later resize gave it.
  EXPECT_EQ(payload["bbox"], (Json{{"x", 100}, {"y", 100}, {"width", 200}, {"height", 40}}));
}

// Covers two ways to end up with an accepted box: drawing one, which needs no earlier verdict, and
// accepting one that detection had already accepted.
TEST_F(Review, AddingABoxAndAcceptingAnAcceptedOne) {
  Json added = ok(
      {{"action_type", "add_candidate"}, {"page_id", pages[1]}, {"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}});
  EXPECT_EQ(added["status"], "accepted");
  EXPECT_EQ(added["method"], "manual");
  EXPECT_EQ(added["detector_version"], "manual");
  EXPECT_EQ(added["proposed_action"], "redact");
  // The request names no category, so this is the default for a drawn box.
  EXPECT_EQ(added["category"], "signature");
  EXPECT_EQ(added["label"], "[MANUAL]");
  // The request carries a page id and no page number; the 2 is worked out from pages[1].
  EXPECT_EQ(added["bbox_page"], 2);
  // Here the verb itself raises the count from 0 to 1, unlike detected(), which does it by hand.
  EXPECT_EQ(m().pages.get(pages[1])->candidate_count, 1);
  auto rows = audit(added["candidate_id"].get<std::string>());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action_type, "add_candidate");
  // The box did not exist before, so there is no earlier status to record.
  EXPECT_FALSE(rows[0].old_status);
  EXPECT_EQ(rows[0].new_status, "accepted");

  // Accepting an accepted box records it again and answers the clash note.
  const std::string a = detected(1, engine::CandidateStatus::kAccepted);
  // The note names the box itself as its rival. The test just needs metadata_json to be filled, so
  // that the accept has something to clear.
  m().candidates.record_detector_clash(a, Json{{"conflicting_candidate_id", a}, {"their_status", "accepted"}});
  m().conn->commit();
  ok({{"action_type", "accept"}, {"candidate_id", a}});
  // detected() writes no audit row, so the single row comes from the repeated accept even though
  // the status did not move.
  EXPECT_EQ(audit(a).size(), 1u);
  EXPECT_FALSE(m().candidates.get(a)->metadata_json);
}

// Sends each refused request and compares the exact message. The table shows that these refusals
// share status 404, including a missing field, an unknown verb and a size that is not positive.
TEST_F(Review, RefusalsAreAnsweredWithTheirMessages) {
  const std::string dismissed = detected(1, engine::CandidateStatus::kAccepted);
  ok({{"action_type", "dismiss"}, {"candidate_id", dismissed}});
  // Placed at x 400 so that it stays clear of the dismissed box, which spans x 100 to 300 on the
  // same page.
  const std::string pending = detected(1, engine::CandidateStatus::kPending, 400);
  // The resize entry pins the order of checks: it names a box that does not exist and a width of
  // 0, and the size message is the one answered, so the size is looked at before the box.
  struct {
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"action_type", "accept"}, {"candidate_id", dismissed}}, 404, "Cannot accept a dismissed candidate"},
      {{{"action_type", "reject"}, {"candidate_id", dismissed}}, 404, "Cannot reject a dismissed candidate"},
      {{{"action_type", "reset"}, {"candidate_id", dismissed}}, 404, "Cannot reset a dismissed candidate"},
      {{{"action_type", "record_reason"}, {"candidate_id", dismissed}, {"reason", "x"}},
       404,
       "Cannot record a reason for a dismissed candidate"},
      {{{"action_type", "accept"}}, 404, "accept requires candidate_id"},
      {{{"action_type", "reset_page"}}, 404, "reset_page requires page_id"},
      {{{"action_type", "relabel"}, {"candidate_id", pending}}, 404, "relabel requires candidate_id and new_category"},
      {{{"action_type", "explode"}}, 404, "Unknown action_type: explode"},
      {{{"action_type", "accept"}, {"candidate_id", "nope"}}, 404, "Candidate nope not found"},
      {{{"action_type", "accept_all_page"}, {"page_id", "nope"}}, 404, "Page nope not found"},
      {{{"action_type", "resize"}, {"candidate_id", "nope"}, {"x", 1}, {"y", 1}, {"width", 0}, {"height", 5}},
       404,
       "Resize rejected: width=0 height=5 must be positive"},
      {{{"action_type", "decide_separately"}, {"candidate_id", pending}},
       404,
       "Only a Select similar match can be decided separately"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = act(c.body);
    EXPECT_EQ(status, c.status) << c.body.dump();
    EXPECT_EQ(answer["detail"], c.detail) << c.body.dump();
  }
  // Resetting a pending box writes nothing.
  const size_t before = audit_rows();
  // The box is already where a reset would put it, so the verb succeeds with the current status
  // and leaves the audit trail as it was.
  EXPECT_EQ(ok({{"action_type", "reset"}, {"candidate_id", pending}})["status"], "pending");
  EXPECT_EQ(audit_rows(), before);
}

// Tries a decision, a relabel, a page sweep and a drawn box, so that verbs addressed by box and
// verbs addressed by page both meet the exclusion.
TEST_F(Review, NothingIsRecordedOnAnExcludedDocument) {
  const std::string a = detected(1, engine::CandidateStatus::kAccepted);
  const std::string pending = detected(1, engine::CandidateStatus::kPending, 400);
  m().documents.set_exclusion(document_id, "2026-12-16T10:00:00Z", "duplicate", std::nullopt, false, std::nullopt);
  // Commits the exclusion before any request, so that it stands even if a refused verb rolls its
  // own work back.
  m().conn->commit();
  const size_t before = audit_rows();
  for (Json body : {Json{{"action_type", "accept"}, {"candidate_id", a}},
                    Json{{"action_type", "relabel"}, {"candidate_id", a}, {"new_category", "phone"}},
                    Json{{"action_type", "accept_all_page"}, {"page_id", pages[0]}},
                    Json{{"action_type", "add_candidate"},
                         {"page_id", pages[0]},
                         {"x", 1},
                         {"y", 1},
                         {"width", 9},
                         {"height", 9}}}) {
    auto [status, answer] = act(body);
    // A conflict with the document's state answers 409 with an object in "detail" giving a reason,
    // the document and a message. The 404 refusals above put a plain string there.
    EXPECT_EQ(status, 409) << body.dump();
    EXPECT_EQ(answer["detail"]["reason"], "document_excluded");
    EXPECT_EQ(answer["detail"]["document_id"], document_id);
    EXPECT_EQ(answer["detail"]["message"],
              "letter.pdf is excluded from this Matter, so nothing on it is reviewed. Include it again to review it.");
  }
  // A pending box answers its reset before the exclusion is looked at.
  EXPECT_EQ(act({{"action_type", "reset"}, {"candidate_id", pending}}).first, 200);
  // The baseline still holds after four refusals and one reset that had nothing to do.
  EXPECT_EQ(audit_rows(), before);
}

// Grounds are judged against the verdict and against one another. The first part goes through the
// verbs, and the table at the end calls the rule directly for combinations that need no stored
// box.
TEST_F(Review, SentGroundsMustFitTheDecision) {
  const std::string a = detected(1, engine::CandidateStatus::kAccepted);
  // Rejecting a box keeps its content visible, so a ground that explains withholding contradicts
  // it.
  auto [status, answer] = act({{"action_type", "reject"}, {"candidate_id", a}, {"tags", {"out_of_scope"}}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["reason"], "grounds_contradict");
  EXPECT_EQ(answer["detail"]["tags"], Json({"out_of_scope"}));
  EXPECT_EQ(answer["detail"]["message"],
            "\"Out of scope\" cannot go with this decision: a reason to withhold cannot explain a box that is kept. "
            "Take it off, or change the decision.");

  answer =
      act({{"action_type", "accept"}, {"candidate_id", a}, {"tags", {"pii_third_party", "false_positive"}}}).second;
  // Both tags were sent, but just the false positive is named: a third party's data does fit a
  // redaction.
  EXPECT_EQ(answer["detail"]["message"],
            "\"False positive\" cannot go with this decision: it contradicts the decision or the answer beside it. "
            "Take it off, or change the decision.");
  EXPECT_EQ(audit(a).size(), 0u);  // refused before anything was written

  // The same tag that was refused with an accept goes through with a reject, because a false
  // positive is a reason to keep.
  ok({{"action_type", "reject"}, {"candidate_id", a}, {"tags", {"false_positive"}}});
  // On its own the false positive has just been accepted for this verdict. Adding an answer that
  // says the data is personal makes the pair contradictory, so the verb is refused.
  EXPECT_EQ(
      act({{"action_type", "reject"}, {"candidate_id", a}, {"tags", {"pii_third_party", "false_positive"}}}).first,
      409);
  // A tag that the rule does not know passes without being judged. Sending tags also replaces the
  // stored false positive, which would not fit an accept.
  ok({{"action_type", "accept"}, {"candidate_id", a}, {"tags", {"house_style_tag"}}, {"reason", "Why"}});
  // The same grounds in another order, the same reason: nothing to record.
  ok({{"action_type", "record_reason"},
      {"candidate_id", a},
      {"tags", {"pii_personal", "house_style_tag"}},
      {"reason", "Why"}});
  // Taken after the grounds have been stored, so that any row added by the repeat below would
  // show.
  const size_t rows = audit(a).size();
  // The two tags come in reverse order with an empty one added. The empty tag is ignored and the
  // order does not count, so this equals what is stored and no row is written.
  Json same = ok({{"action_type", "record_reason"},
                  {"candidate_id", a},
                  {"tags", {"house_style_tag", "pii_personal", ""}},
                  {"reason", "Why"}});
  EXPECT_EQ(same["propagated_to_matches"], 0);
  EXPECT_EQ(audit(a).size(), rows);

  using services::Verdict;
  // One tag can fit or not depending on its neighbour: under Redact, not_requester_personal_data
  // is a misfit beside pii_personal but fits beside pii_third_party. With no verdict, a lone
  // false_positive has nothing to contradict. Unknown tags such as "anything" are not reported.
  struct {
    std::vector<std::string> tags;
    std::optional<Verdict> verdict;
    std::vector<std::string> misfits;
  } cases[] = {
      {{"pii_personal", "not_requester_personal_data"}, Verdict::kRedact, {"not_requester_personal_data"}},
      {{"pii_third_party", "not_requester_personal_data"}, Verdict::kRedact, {}},
      {{"false_positive"}, std::nullopt, {}},
      {{"false_positive"}, Verdict::kRedact, {"false_positive"}},
      {{"corporate_proprietary", "out_of_scope"}, Verdict::kKeep, {"corporate_proprietary", "out_of_scope"}},
      {{"not_personal_data", "anything"}, Verdict::kKeep, {}},
  };
  // The vectors are compared whole, so misfits must come back in the order in which the tags were
  // given.
  for (const auto& c : cases) EXPECT_EQ(services::contradicting_grounds(c.tags, c.verdict), c.misfits);
}

// Separates edits that leave a finished page finished, such as a relabel or a recorded reason,
// from changes to its boxes that send it back to in_progress.
TEST_F(Review, EditsReopenDonePagesButFlaggedEditsDoNot) {
  const std::string a = detected(1, engine::CandidateStatus::kAccepted);
  set_page_status(1, "completed");
  ok({{"action_type", "relabel"}, {"candidate_id", a}, {"new_category", "phone"}});
  EXPECT_EQ(page_status(1), "completed");
  ok({{"action_type", "record_reason"}, {"candidate_id", a}, {"reason", "A note"}});
  EXPECT_EQ(page_status(1), "completed");
  // A flagged edit on a page asserted clear that holds a redacting box makes it completed.
  set_page_status(1, "confirmed_clear");
  ok({{"action_type", "record_reason"}, {"candidate_id", a}, {"reason", "Another note"}});
  EXPECT_EQ(page_status(1), "completed");
  // A drawn box reopens it.
  ok({{"action_type", "add_candidate"}, {"page_id", pages[0]}, {"x", 5}, {"y", 5}, {"width", 5}, {"height", 5}});
  EXPECT_EQ(page_status(1), "in_progress");

  // Dismissing the only box of a completed page reopens it; it never closes by itself.
  const std::string only = detected(2, engine::CandidateStatus::kAccepted);
  set_page_status(2, "completed");
  ok({{"action_type", "dismiss"}, {"candidate_id", only}});
  EXPECT_EQ(page_status(2), "in_progress");

  // Accept-all with nothing pending still records its row and reopens the done page.
  const std::string kept = detected(3, engine::CandidateStatus::kRejected);
  set_page_status(3, "completed");
  Json rows = ok({{"action_type", "accept_all_page"}, {"page_id", pages[2]}});
  // A page sweep answers with the page's boxes as an array, including ones it did not change, so
  // the rejected box comes back still rejected.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "rejected");
  EXPECT_EQ(page_status(3), "in_progress");
  EXPECT_EQ(m().reviews.list_by_page(pages[2]).back().action_type, "accept_all_page");
  // The row belongs to the page and names no box, so a lookup by box would miss it.
  EXPECT_FALSE(m().reviews.list_by_page(pages[2]).back().candidate_id);
  (void)kept;
}

// Follows three boxes through two sweeps. A dismissal of everything on the page takes the two
// pending boxes and spares the decided one; the page reset then returns the decided one to pending
// and does not bring the dismissed ones back.
TEST_F(Review, PageSweepsActOnPendingBoxesAndResetKeepsGrounds) {
  const std::string p1 = detected(1, engine::CandidateStatus::kPending, 100);
  const std::string p2 = detected(1, engine::CandidateStatus::kPending, 400);
  const std::string kept = detected(1, engine::CandidateStatus::kRejected, 700);
  // The box is already rejected; the repeated verdict serves to store grounds on it, which the
  // page reset is later expected to leave in place.
  ok({{"action_type", "reject"}, {"candidate_id", kept}, {"tags", {"pii_personal"}}, {"reason", "Mine"}});
  Json rows = ok({{"action_type", "dismiss_all_page"}, {"page_id", pages[0]}});
  EXPECT_EQ(candidate_status(p1), "dismissed");
  EXPECT_EQ(candidate_status(p2), "dismissed");
  EXPECT_EQ(candidate_status(kept), "rejected");
  // Three boxes were counted and two were dismissed, leaving 1.
  EXPECT_EQ(m().pages.get(pages[0])->candidate_count, 1);
  // The answer still lists the two dismissed boxes beside the rejected one, unlike the page count
  // just above.
  EXPECT_EQ(rows.size(), 3u);

  ok({{"action_type", "reset_page"}, {"page_id", pages[0]}});
  EXPECT_EQ(candidate_status(kept), "pending");
  EXPECT_EQ(candidate_status(p1), "dismissed");
  EXPECT_EQ(m().candidates.get(kept)->operator_reason, "Mine");  // unlike resetting one box
  EXPECT_EQ(page_status(1), "in_progress");                      // dismissed boxes count: not every box is pending
  EXPECT_TRUE(audit(p1).size() == 0u);                           // no per-box rows for a sweep
}

// Shows that the status a redacted document falls back to follows from its pages: reviewed while
// they are all done, reviewing once one has been reopened.
TEST_F(Review, AnEditDemotesARedactedDocument) {
  const std::string a = detected(1, engine::CandidateStatus::kAccepted);
  // All three pages are marked done first; otherwise the first edit could not leave the document
  // at reviewed.
  for (int p = 1; p <= 3; ++p) set_page_status(p, "completed");
  m().documents.update_status(document_id, db::DocumentStatus::kReviewed);
  m().documents.update_status(document_id, db::DocumentStatus::kRedacted);
  m().conn->commit();
  // A relabel leaves page 1 completed, so the document loses its redacted status but not its
  // finished review.
  ok({{"action_type", "relabel"}, {"candidate_id", a}, {"new_category", "phone"}});
  EXPECT_EQ(document_status(), "reviewed");  // every page still done

  m().documents.update_status(document_id, db::DocumentStatus::kRedacted);
  m().conn->commit();
  // Turning an accepted box into a kept one reopens page 1, and with one page open the document
  // drops a step further than it did for the relabel.
  ok({{"action_type", "reject"}, {"candidate_id", a}});
  EXPECT_EQ(page_status(1), "in_progress");
  EXPECT_EQ(document_status(), "reviewing");
}

// Makes the last write of a verb fail and checks that the earlier ones are gone too, which holds
// if all of them share one transaction.
TEST_F(Review, AVerbFailingPartWayLeavesNothingWritten) {
  const std::string a = detected(1, engine::CandidateStatus::kAccepted);
  // The status write fails after the grounds and the audit row were written.
  m().conn->execute(
      "CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON candidates "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  // The trigger has to be committed before the request, or the verb's rollback could remove it
  // along with the verb's writes.
  m().conn->commit();
  // Sends both tags and a reason so that there are grounds to undo. The trigger fires on updates
  // of the status column alone, so writing the grounds gets through and the verb fails later.
  auto [status, answer] =
      act({{"action_type", "reject"}, {"candidate_id", a}, {"tags", {"pii_personal"}}, {"reason", "r"}});
  EXPECT_EQ(status, 500);
  // The checks from here on cover each write separately: the audit row, the status, the tags and
  // the reason.
  EXPECT_EQ(audit(a).size(), 0u);
  auto row = m().candidates.get(a);
  EXPECT_EQ(row->status, "accepted");
  EXPECT_FALSE(row->tags_json);
  EXPECT_FALSE(row->operator_reason);
}

// The page view: lazy render, the write-once first view, the source check and
// the render route.
class PageView : public Review {
 protected:
  // Opening a page is not a plain read: it may draw the image, store its size and stamp the first
  // view. Tests therefore also call this for its effect.
  std::pair<int, Json> view(int page_no) {
    auto r = served.client().Get(
        "/api/v1/documents/" + document_id + "/pages/" + std::to_string(page_no) + "?job_id=" + job_id, served.auth());
    EXPECT_TRUE(r);
    return {r->status, Json::parse(r->body)};
  }
  // Empty until the page has been opened successfully; read from the stored row and not from the
  // answer.
  std::optional<std::string> first_viewed(int page) {
    return m().pages.get(pages[static_cast<size_t>(page - 1)])->first_viewed_at;
  }
  // Returns 0 when there is no response at all, so a lost connection cannot pass for the 404 that
  // the tests expect.
  int render_status(const std::string& path) {
    auto r = served.client().Get(path, served.auth());
    return r ? r->status : 0;
  }
};

TEST_F(PageView, TheFirstViewRendersAndStampsOnce) {
  // Creating the job must not count as looking at a page.
  EXPECT_FALSE(first_viewed(1));
  auto [status, page] = view(1);
  ASSERT_EQ(status, 200) << page.dump();
  EXPECT_EQ(page["page_number"], 1);
  EXPECT_EQ(page["render_width_px"], 2480);  // stored from the first render
  // Falls back to an empty string so that a missing stamp fails the assertion below instead of
  // throwing here.
  const std::string stamp = first_viewed(1).value_or("");
  ASSERT_FALSE(stamp.empty());
  const std::string render_path = page["render_path"].get<std::string>();
  EXPECT_EQ(fs::path(render_path).filename(), document_id + "_1.png");
  // The URL is built from the job and the bare file name; the folder on disk stays out of it.
  EXPECT_EQ(page["render_url"], "/api/v1/renders/" + job_id + "/" + document_id + "_1.png");
  auto png = served.client().Get(page["render_url"].get<std::string>(), served.auth());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  // A PNG file begins with one non-text byte followed by the letters PNG, so the comparison starts
  // at index 1.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");

  // Later views leave the stamp; a deleted image is drawn again.
  fs::remove(render_path);
  EXPECT_EQ(view(1).first, 200);
  // Compares the whole stored value, so a second view that rewrote the stamp with a later time
  // would fail here.
  EXPECT_EQ(first_viewed(1), stamp);
  EXPECT_TRUE(fs::exists(render_path));
  EXPECT_EQ(page["coverage"]["mode"], "coarse");  // one line of text: fewer than five words

  // The document has three pages, so page 9 is refused by number.
  EXPECT_EQ(view(9).second["detail"], "Page 9 not found in document " + document_id);
}

// Tells apart a page that has been drawn, which opens from its stored image, and one that still
// needs the original file.
TEST_F(PageView, AMissingSourceRefusesOnlyWhatMustBeDrawn) {
  // Draws page 1 while the source is still in place; the rest of the test depends on that image.
  ASSERT_EQ(view(1).first, 200);
  const fs::path source = m().documents.get(document_id)->source_path;
  // Renames the file on disk without telling the Matter, whose stored source_path now points at
  // nothing.
  fs::rename(source, source.string() + ".moved");
  auto [drawn_status, drawn] = view(1);
  EXPECT_EQ(drawn_status, 200);  // already drawn: still opens, its coverage the failure answer
  EXPECT_EQ(drawn["coverage"], (Json{{"text_zones", Json::array()},
                                     {"mode", "per_page"},
                                     {"free_text_region_count", 0},
                                     {"has_text_layer", true}}));
  // Page 2 has no image yet, so opening it has to read the source.
  auto [status, answer] = view(2);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["reason"], "source_missing");
  EXPECT_EQ(answer["detail"]["filename"], "letter.pdf");
  EXPECT_EQ(answer["detail"]["message"],
            "The original of letter.pdf is no longer where this Matter expects it. A Matter reads your own files where "
            "they sit, so moving, renaming or unmounting the folder makes them unreachable.");
  EXPECT_FALSE(first_viewed(2));  // a failed render is not a view
}

TEST_F(PageView, TheRenderRouteServesOnePlainFileName) {
  ASSERT_EQ(view(1).first, 200);
  // Puts a real file outside the render folder, so that a 404 for its name is a refusal and not
  // just a sign that nothing is there.
  testing::write_file(served.home.path() / "workspace" / "secret.png", "x");
  const std::string base = "/api/v1/renders/" + job_id + "/";
  // A control: the base path works for a proper name, so the 404s below are not caused by a wrong
  // base.
  EXPECT_EQ(render_status(base + document_id + "_1.png"), 200);
  // Covers encoded slashes, an encoded backslash, a bare "..", a step upwards in the job part of
  // the path and an unencoded one. The last name is well formed but has no file, and it gets the
  // same status.
  for (const std::string& path : {base + "..%2Fmatter.db", base + "..%2F..%2Fsecret.png", base + "..%5Cmatter.db",
                                  base + "..", std::string("/api/v1/renders/..%2F" + job_id + "/x.png"),
                                  std::string("/api/v1/renders/../secret.png"), base + "missing.png"}) {
    EXPECT_EQ(render_status(path), 404) << path;
  }
  auto r = served.client().Get(base + "missing.png", served.auth());
  EXPECT_EQ(Json::parse(r->body)["detail"], "Render file not found: missing.png");
}

// Builds one page with a kept, a dismissed and a page-sized box plus a group reaching to page 2,
// then checks how the page view describes each of them, and again after the cover and the match
// have been decided.
TEST_F(PageView, BoxesAreShownWithTheirStandingAndGroups) {
  const std::string kept = detected(1, engine::CandidateStatus::kRejected, 100, 100);
  // detected() stores "retain" for a rejected box. Changing it to "redact" makes the detector
  // propose the opposite of the box's status, which is what the view reports as overruled.
  m().conn->execute("UPDATE candidates SET proposed_action = 'redact' WHERE candidate_id = ?", {kept});
  const std::string gone = detected(1, engine::CandidateStatus::kAccepted, 400, 100);
  ok({{"action_type", "dismiss"}, {"candidate_id", gone}});
  Json cover = ok(
      {{"action_type", "add_candidate"}, {"page_id", pages[0]}, {"x", 0}, {"y", 0}, {"width", 2480}, {"height", 3508}});
  // A select-similar group led by the kept box, with one live match on page 2.
  const std::string match = detected(2, engine::CandidateStatus::kRejected, 100, 100);
  db::NewPropagationGroup g;
  g.job_id = job_id;
  g.origin_string = "jo@example.org";
  g.origin_candidate_id = kept;
  const std::string group_id = m().propagation_groups.create(g).group_id;
  m().candidates.set_propagation_group(kept, group_id);
  m().candidates.set_propagation_group(match, group_id);
  // The dismissed box joins the group as well, to show that it is not counted: live_count below is
  // 2, for the kept box and its match.
  m().candidates.set_propagation_group(gone, group_id);
  m().conn->commit();

  auto [status, page] = view(1);
  ASSERT_EQ(status, 200) << page.dump();
  ASSERT_EQ(page["candidates"].size(), 2u);  // the dismissed box is left out
  // Page order: the cover from the top left first, then the kept box.
  EXPECT_EQ(page["candidates"][0]["candidate_id"], cover["candidate_id"]);
  const Json& box = page["candidates"][1];
  EXPECT_EQ(box["candidate_id"], kept);
  EXPECT_EQ(box["overruled_detector"], "kept");
  EXPECT_EQ(box["decided_on_own"], false);  // the origin itself
  EXPECT_EQ(box["bbox_px"], (Json{{"x", 100}, {"y", 100}, {"width", 200}, {"height", 40}}));
  // Normalised values are fractions of the rendered size: a box 200 pixels wide on a page 2480
  // pixels wide.
  EXPECT_DOUBLE_EQ(box["normalised_bbox"]["w"].get<double>(), 200.0 / 2480);
  EXPECT_EQ(page["candidates"][0]["overruled_detector"], nullptr);  // a drawn box is never overruled
  EXPECT_EQ(page["covered_by_page_box"], true);
  // The origin is listed because it is rejected while its group still has a live match on page 2.
  // The last part of the test removes that match and the list empties.
  EXPECT_EQ(page["kept_origins"], Json({"jo@example.org"}));
  const Json& entry = page["propagation_groups"][group_id];
  EXPECT_EQ(entry["origin_page_number"], 1);
  EXPECT_EQ(entry["live_count"], 2);
  EXPECT_EQ(entry["surviving_count"], 1);
  EXPECT_EQ(entry["origin_alive"], true);
  // Only this page's live member gets a position; the match on page 2 and the dismissed box do not
  // appear.
  EXPECT_EQ(entry["positions"], (Json{{kept, 1}}));

  // The cover rejected no longer covers; with its match dismissed the origin is no longer kept.
  ok({{"action_type", "reject"}, {"candidate_id", cover["candidate_id"]}});
  ok({{"action_type", "dismiss"}, {"candidate_id", match}});
  page = view(1).second;
  EXPECT_EQ(page["covered_by_page_box"], false);
  EXPECT_EQ(page["kept_origins"], Json::array());

  // Without a stored size, boxes are normalised against an A4 page at 300 dpi.
  m().pages.update_render_size(pages[0], 0, 0);
  page = view(1).second;
  EXPECT_DOUBLE_EQ(page["candidates"][1]["normalised_bbox"]["h"].get<double>(), 40.0 / 3508);
}

// Page and document completion, covering with page-sized boxes, and the
// retry of a failed document.
TEST_F(PageView, ThePageRailsImagesAreSmallDrawnOnceAndOnlyOfTheDocumentsPages) {
  const std::string path = "/api/v1/documents/" + document_id + "/pages/2/thumbnail?job_id=" + job_id;
  auto first = served.client().Get(path, served.auth());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->body.substr(1, 3), "PNG");
  // Small images have their own folder below the renders, so they can share the page image's file
  // name without replacing it.
  const fs::path kept =
      served.app->container()->workspace_root() / job_id / "renders" / "thumbnails" / (document_id + "_2.png");
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_LT(fs::file_size(kept), 20000u);  // a rail image, not a page render
  auto again = served.client().Get(path, served.auth());
  ASSERT_TRUE(again);
  // Identical bytes are what a stored image gives when it is served a second time.
  EXPECT_EQ(again->body, first->body);
  // One number past the last page, one below the first and one value that is not a number; all
  // three must answer 404.
  for (const char* page : {"9", "0", "x"}) {
    auto missing = served.client().Get(
        "/api/v1/documents/" + document_id + "/pages/" + page + "/thumbnail?job_id=" + job_id, served.auth());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << page;
  }
}

// A detector's verdict stands unconfirmed until an act of the operator's
// touches the box or its page is done; N's search walks the Matter for them.
TEST_F(PageView, ADetectorsVerdictIsUnconfirmedUntilTheOperatorActsOnIt) {
  // This box sits at y 100 and the next at y 300, which fixes their reading order for the search
  // below.
  const std::string kept = detected(1, engine::CandidateStatus::kRejected);
  const std::string redacted = detected(1, engine::CandidateStatus::kAccepted, 100, 300);
  const std::string later = detected(3, engine::CandidateStatus::kAccepted);
  m().conn->commit();
  const std::string drawn = ok({{"action_type", "add_candidate"},
                                {"page_id", pages[1]},
                                {"x", 10},
                                {"y", 20},
                                {"width", 30},
                                {"height", 40}})["candidate_id"];
  // Maps each box on the page to its flag, so that comparing whole maps also catches a missing or
  // an extra box.
  auto confirmed = [&](int page_no) {
    std::map<std::string, bool> out;
    const Json page = view(page_no).second;  // kept alive while its boxes are read
    for (const Json& c : page["candidates"]) out[c["candidate_id"]] = c["confirmed"].get<bool>();
    return out;
  };
  // Searches the pages after the given one, so passing 0 starts at page 1. The answer is null when
  // nothing is left.
  auto next = [&](int page_no) {
    return served.ok("GET", "/jobs/" + job_id + "/next-unconfirmed?document_id=" + document_id +
                                "&page_number=" + std::to_string(page_no))["next"];
  };
  auto to_confirm = [&] { return served.ok("GET", "/jobs/" + job_id + "/redaction-summary")["total_unconfirmed"]; };

  EXPECT_EQ(confirmed(1), (std::map<std::string, bool>{{kept, false}, {redacted, false}}));
  EXPECT_EQ(confirmed(2), (std::map<std::string, bool>{{drawn, true}}));  // the operator's own box
  // Counts the two boxes on page 1 and the one on page 3; the drawn box on page 2 is confirmed
  // from the start.
  EXPECT_EQ(to_confirm(), 3);
  EXPECT_EQ(next(0)["candidate_id"], kept);  // reading order: the upper box first
  // From page 1 the search skips that page's own unconfirmed boxes and passes over page 2, where
  // the drawn box needs nothing.
  EXPECT_EQ(next(1)["candidate_id"], later);
  EXPECT_EQ(next(1)["page_number"], 3);
  // The search does not wrap round to page 1, although boxes there are still unconfirmed.
  EXPECT_TRUE(next(3).is_null());

  // The same verdict again confirms the box without changing it.
  ok({{"action_type", "reject"}, {"candidate_id", kept}});
  EXPECT_EQ(candidate_status(kept), "rejected");
  EXPECT_EQ(confirmed(1), (std::map<std::string, bool>{{kept, true}, {redacted, false}}));
  EXPECT_EQ(next(0)["candidate_id"], redacted);
  // A page asserted done confirms every box on it.
  served.ok("POST", "/pages/" + pages[2] + "/complete?job_id=" + job_id);
  EXPECT_EQ(confirmed(3), (std::map<std::string, bool>{{later, true}}));
  // Of the three, one was confirmed by its repeated verdict and one by completing its page, which
  // leaves the accepted box on page 1.
  EXPECT_EQ(to_confirm(), 1);
  EXPECT_EQ(served.call("GET", "/jobs/" + job_id + "/next-unconfirmed?document_id=nope&page_number=1").first, 404);
}

// Adds a general caller for the page and document routes, which take the Matter as a query
// parameter instead of in the body as the review verbs do.
class Completion : public PageView {
 protected:
  // Any method other than GET is sent as a POST. The path must not carry a query of its own,
  // because job_id is appended after a question mark.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    const std::string url = "/api/v1" + path + "?job_id=" + job_id;
    auto r = method == "GET" ? served.client().Get(url, served.auth())
                             : served.client().Post(url, served.auth(), body, "application/json");
    EXPECT_TRUE(r);
    return {r->status, Json::parse(r->body)};
  }
  // The counterpart of ok() for these routes: it expects 200 and hands back the whole answer.
  Json done(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [status, answer] = call(method, path, body);
    EXPECT_EQ(status, 200) << path << " " << answer.dump();
    return answer;
  }
  size_t boxes_on(int page) { return m().candidates.list_by_page(pages[static_cast<size_t>(page - 1)]).size(); }
};

TEST_F(Completion, PageAssertionsAndTheirRefusals) {
  // One undecided box is enough to refuse both assertions, each with its own wording.
  const std::string pending = detected(1, engine::CandidateStatus::kPending);
  auto [status, answer] = call("POST", "/pages/" + pages[0] + "/complete");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer["detail"], "Cannot complete page " + pages[0] + ": 1 candidates still pending");
  EXPECT_EQ(call("POST", "/pages/" + pages[0] + "/confirm-clear").second["detail"],
            "Cannot confirm page " + pages[0] + " clear: 1 candidate(s) still pending");

  ok({{"action_type", "reject"}, {"candidate_id", pending}});
  EXPECT_EQ(done("POST", "/pages/" + pages[0] + "/complete")["review_status"], "completed");
  // A rejected box does not stop a page from being confirmed clear, and a page already completed
  // can still be moved to this status.
  EXPECT_EQ(done("POST", "/pages/" + pages[0] + "/confirm-clear")["review_status"], "confirmed_clear");
  auto rows = m().reviews.list_by_page(pages[0]);
  EXPECT_EQ(rows.back().action_type, "confirm_page_clear");
  EXPECT_EQ(rows.back().new_status, "confirmed_clear");
  EXPECT_FALSE(rows.back().old_status);
  // One page of three is done, so the document is under review but not finished.
  EXPECT_EQ(document_status(), "reviewing");

  // An accepted box is decided, so nothing is pending; it blocks confirming the page clear for
  // another reason, namely that something on it will be redacted.
  const std::string redacted = detected(2, engine::CandidateStatus::kAccepted);
  EXPECT_EQ(
      call("POST", "/pages/" + pages[1] + "/confirm-clear").second["detail"],
      "Cannot confirm page " + pages[1] + " clear: 1 redaction(s) are marked on it \u2014 use Mark Page Done instead");
  ok({{"action_type", "dismiss"}, {"candidate_id", redacted}});
  EXPECT_EQ(done("POST", "/pages/" + pages[1] + "/confirm-clear")["review_status"], "confirmed_clear");
  EXPECT_EQ(done("POST", "/pages/" + pages[2] + "/complete")["review_status"], "completed");  // an empty page
  // With the third page asserted, the document moves to reviewed without a request of its own.
  EXPECT_EQ(document_status(), "reviewed");
}

// Compares the sweep with its preview. Pages that were shown and have nothing pending are
// asserted; a page not yet shown is withheld and reported instead of failing the request.
TEST_F(Completion, TheSweepOnlyAssertsShownUnchangedPages) {
  // Page 1 shown with a kept box; page 2 shown with a dismissed box; page 3 never shown.
  ASSERT_EQ(view(1).first, 200);
  ASSERT_EQ(view(2).first, 200);
  detected(1, engine::CandidateStatus::kRejected);
  ok({{"action_type", "dismiss"}, {"candidate_id", detected(2, engine::CandidateStatus::kAccepted)}});
  Json preview = done("GET", "/documents/" + document_id + "/complete/preview");
  EXPECT_EQ(preview["pages_to_sweep"], 2);
  EXPECT_EQ(preview["unviewed_page_numbers"], Json({3}));
  EXPECT_EQ(preview["dismissed_only_page_numbers"], Json({2}));
  // Page 3 has no boxes either, but it is left out of this number because it has not been shown
  // and will not be swept.
  EXPECT_EQ(preview["pages_no_detections"], 0);

  Json result = done("POST", "/documents/" + document_id + "/complete");
  EXPECT_EQ(result["pages_completed"], 2);
  EXPECT_EQ(result["pages_withheld_unviewed"], 1);
  EXPECT_EQ(result["pages_swept_dismissed_only"], 1);
  EXPECT_EQ(result["status"], "reviewing");
  EXPECT_EQ(page_status(1), "completed");
  // The sweep picks the status by what the page holds: a kept box gives completed, and a page
  // whose boxes are all dismissed becomes confirmed_clear.
  EXPECT_EQ(page_status(2), "confirmed_clear");
  EXPECT_EQ(page_status(3), "pending");
  EXPECT_EQ(m().reviews.list_by_page(pages[0]).back().action_type, "complete_document");

  // Page 3: pending and never shown counts as blocked only. Then shown, but a
  // match landed on it from elsewhere: withheld until the operator looks again.
  const std::string p = detected(3, engine::CandidateStatus::kPending);
  preview = done("GET", "/documents/" + document_id + "/complete/preview");
  EXPECT_EQ(preview["blocked_page_numbers"], Json({3}));
  EXPECT_EQ(preview["unviewed_page_numbers"], Json::array());
  ok({{"action_type", "accept"}, {"candidate_id", p}});
  // The page must be opened before the row below is written; the change counts against the page
  // because it comes after the operator's last look.
  ASSERT_EQ(view(3).first, 200);
  // Writes the audit row directly, as if a decision had reached this box from another page. The
  // provenance is what sets it apart from the operator's own accept just before.
  db::NewReviewAction landed;
  landed.job_id = job_id;
  landed.document_id = document_id;
  landed.page_id = pages[2];
  landed.candidate_id = p;
  landed.action_type = "accept";
  landed.provenance = "propagation";
  m().reviews.create(landed);
  preview = done("GET", "/documents/" + document_id + "/complete/preview");
  EXPECT_EQ(preview["changed_elsewhere_page_numbers"], Json({3}));
  // Completing the page by itself still works. The changed-elsewhere check holds back the document
  // sweep, not a direct assertion about one page.
  EXPECT_EQ(done("POST", "/pages/" + pages[2] + "/complete")["review_status"], "completed");
  EXPECT_EQ(document_status(), "reviewed");
}

// Checks the refusals first, for an unseen page and then for one without a size, and shows after
// each that no rows were left behind. Only then does the cover go through.
TEST_F(Completion, CoveringEveryPageNeedsEveryPageSeen) {
  ASSERT_EQ(view(1).first, 200);
  ASSERT_EQ(view(2).first, 200);
  const size_t rows = audit_rows();
  auto [status, answer] = call("POST", "/documents/" + document_id + "/redact-every-page");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["reason"], "pages_not_viewed");
  EXPECT_EQ(answer["detail"]["page_numbers"], Json({3}));
  EXPECT_EQ(answer["detail"]["message"],
            "1 page of this document has not been on screen yet. View every page before covering them all: nothing "
            "on a page can be withheld unseen.");
  // Covering a single page follows the same viewing rule but names the page by its number.
  EXPECT_EQ(call("POST", "/pages/" + pages[2] + "/redact-whole-page").second["detail"]["message"],
            "Page 3 has not been on screen yet. View it before covering it: nothing on a page can be withheld unseen.");
  EXPECT_EQ(audit_rows(), rows);

  // A page without a rendered size refuses the whole verb: nothing stays written.
  ASSERT_EQ(view(3).first, 200);
  m().pages.update_render_size(pages[2], 0, 0);
  EXPECT_EQ(call("POST", "/documents/" + document_id + "/redact-every-page").second["detail"],
            "Page 3 has no rendered size to cover");
  // Page 1 had a size and could have been covered. That it has no box shows the verb does not keep
  // the pages it managed before page 3 refused.
  EXPECT_EQ(boxes_on(1), 0u);
  EXPECT_EQ(audit_rows(), rows);

  ASSERT_EQ(view(3).first, 200);  // the stored size is taken from the image again
  m().pages.update_render_size(pages[2], 2480, 3508);
  Json preview = done("GET", "/documents/" + document_id + "/redact-every-page/preview");
  EXPECT_EQ(preview["pages"], 3);
  EXPECT_EQ(preview["already_covered"], 0);
  Json result =
      done("POST", "/documents/" + document_id + "/redact-every-page", Json{{"tags", {"pii_third_party"}}}.dump());
  // One box is added for each of the three pages, as none was covered beforehand.
  EXPECT_EQ(result["boxes_added"], 3);
  EXPECT_EQ(result["already_covered"], 0);
  for (int page = 1; page <= 3; ++page) {
    auto boxes = m().candidates.list_by_page(pages[static_cast<size_t>(page - 1)]);
    ASSERT_EQ(boxes.size(), 1u);
    // A cover has its own category, where a drawn box without one is stored as a signature. The
    // tags sent once with the request are copied to every cover.
    EXPECT_EQ(boxes[0].category, "section_redaction");
    EXPECT_EQ(boxes[0].label, "[MANUAL]");
    EXPECT_EQ(boxes[0].tags_json, R"(["pii_third_party"])");
  }
  EXPECT_EQ(done("GET", "/documents/" + document_id + "/redact-every-page/preview")["already_covered"], 3);
}

// A cover settles the other boxes on its page as well, pending and kept alike. The test then
// repeats the cover, and finally tries it on a page where doing so would reach other pages through
// a group.
TEST_F(Completion, ACoverRedactsWhatIsPendingAndKeptOnce) {
  ASSERT_EQ(view(1).first, 200);
  const std::string kept = detected(1, engine::CandidateStatus::kRejected, 100, 200);
  // Grounds as older records may hold them: an answer beside a false positive.
  m().candidates.update_tags_and_reason(kept, {"pii_third_party", "false_positive", "house_tag"}, std::string("Kept"));
  m().conn->commit();
  const std::string pending = detected(1, engine::CandidateStatus::kPending, 100, 400);
  // Set after the boxes exist, so that the in_progress seen later is the cover's doing.
  set_page_status(1, "completed");

  Json first = done("POST", "/pages/" + pages[0] + "/redact-whole-page");
  EXPECT_EQ(first["added"], true);
  EXPECT_EQ(first["pending_redacted"], 1);
  EXPECT_EQ(first["kept_redacted"], 1);
  EXPECT_EQ(page_status(1), "in_progress");  // a cover never asserts the page
  auto box = m().candidates.get(kept);
  EXPECT_EQ(box->status, "accepted");
  EXPECT_EQ(box->operator_reason.value(), "Covered with the whole page");
  // Now that the box is redacted, the false positive would contradict it and is dropped. The other
  // answer and the unknown tag stay in their order.
  EXPECT_EQ(box->tags_json, R"(["pii_third_party","house_tag"])");
  EXPECT_EQ(candidate_status(pending), "accepted");

  // Covering again adds no second page box; it still redacts what is kept.
  ok({{"action_type", "reject"}, {"candidate_id", kept}});
  Json second = done("POST", "/pages/" + pages[0] + "/redact-whole-page");
  EXPECT_EQ(second["added"], false);
  EXPECT_EQ(second["candidate_id"], first["candidate_id"]);
  EXPECT_EQ(second["kept_redacted"], 1);
  // The kept box, the pending box and a single cover; a second cover would make 4.
  EXPECT_EQ(boxes_on(1), 3u);

  // A kept origin leading a live group refuses the cover.
  ASSERT_EQ(view(2).first, 200);
  // The origin is on page 2 and its match on page 3, so redacting the origin would have an effect
  // beyond the page being covered.
  const std::string origin = detected(2, engine::CandidateStatus::kRejected);
  const std::string match = detected(3, engine::CandidateStatus::kRejected);
  db::NewPropagationGroup g;
  g.job_id = job_id;
  g.origin_string = "Jo Smith";
  g.origin_candidate_id = origin;
  const std::string group = m().propagation_groups.create(g).group_id;
  m().candidates.set_propagation_group(origin, group);
  m().candidates.set_propagation_group(match, group);
  m().conn->commit();
  auto [status, answer] = call("POST", "/pages/" + pages[1] + "/redact-whole-page");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["reason"], "kept_origin_on_page");
  EXPECT_EQ(answer["detail"]["origin_strings"], Json({"Jo Smith"}));
  EXPECT_EQ(answer["detail"]["message"],
            "Page 2 holds \"Jo Smith\", the origin of a Select similar group, which you kept. Covering the page would "
            "redact it and carry Redact to its matches on other pages. Decide that box first: redact it with its "
            "group, or leave this page as it is.");
  // Just the origin is there, so the refused request added no cover.
  EXPECT_EQ(boxes_on(2), 1u);
  // With its one match dismissed, the group has nothing left to carry a redaction to, and the same
  // request now succeeds.
  ok({{"action_type", "dismiss"}, {"candidate_id", match}});
  EXPECT_EQ(done("POST", "/pages/" + pages[1] + "/redact-whole-page")["added"], true);
}

// A retry clears the failure and puts the document back where its pages say it belongs. On a
// document that has not failed it succeeds without changing anything.
TEST_F(Completion, RetryingAFailedDocument) {
  Json same = done("POST", "/documents/" + document_id + "/retry-redaction");
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(same["status"], "indexed");
  // With every page done, the retry must land on reviewed; the status it returns to is not the
  // "indexed" the document had earlier in this test.
  for (int p = 1; p <= 3; ++p) set_page_status(p, "completed");
  m().documents.update_status(document_id, db::DocumentStatus::kFailed, std::string("RuntimeError: disk full"),
                              std::string("redaction"));
  m().conn->commit();
  Json back = done("POST", "/documents/" + document_id + "/retry-redaction");
  EXPECT_EQ(back["changed"], true);
  EXPECT_EQ(back["status"], "reviewed");
  EXPECT_FALSE(m().documents.get(document_id)->error_message);
}

// Needs no Matter, because both functions work on records passed in. Together they sort a new
// detection into three outcomes: redundant when an equal box has the same verdict, a clash when
// the verdict differs, and neither when the overlap, category or standing does not match.
TEST(ReviewDeduplication, CoverageOfTheNewBoxDecides) {
  auto existing = [](const char* status) {
    db::CandidateRecord c;
    c.candidate_id = "e1";
    c.status = status;
    c.category = "email";
    c.bbox_w = 100;
    c.bbox_h = 100;
    return c;
  };
  // The new box is 100 wide and starts at x, so an offset of 5 leaves 95 of its 100 columns over
  // the existing box, and 15 leaves 85.
  auto detection = [](int64_t x, engine::CandidateStatus status) {
    engine::Candidate c;
    c.bbox = {x, 0, 100, 100, 1};
    c.category = engine::CandidateCategory::kEmail;
    c.status = status;
    return c;
  };
  const auto accepted = engine::CandidateStatus::kAccepted, rejected = engine::CandidateStatus::kRejected;
  EXPECT_TRUE(services::detection_is_redundant({existing("accepted")}, detection(5, accepted)));  // 95%
  EXPECT_FALSE(services::detection_clash({existing("accepted")}, detection(5, accepted)));
  EXPECT_FALSE(services::detection_is_redundant({existing("accepted")}, detection(5, rejected)));
  // The same 95% overlap with the opposite verdict is no duplicate: the existing box is returned
  // so that the disagreement can be recorded.
  ASSERT_TRUE(services::detection_clash({existing("accepted")}, detection(5, rejected)));
  EXPECT_EQ(services::detection_clash({existing("accepted")}, detection(5, rejected))->candidate_id, "e1");
  // 95% counted as the same box and 85% does not, so the threshold lies between them. Below it
  // there is no clash either, even with opposite verdicts.
  EXPECT_FALSE(services::detection_is_redundant({existing("accepted")}, detection(15, accepted)));  // 85%
  EXPECT_FALSE(services::detection_clash({existing("accepted")}, detection(15, rejected)));
  // The overlap is complete and the verdict is positive, yet a dismissed box does not make a new
  // detection redundant.
  EXPECT_FALSE(services::detection_is_redundant({existing("dismissed")}, detection(0, accepted)));
  auto phone = detection(0, accepted);
  // Same place and same verdict, but another category, so both boxes are kept.
  phone.category = engine::CandidateCategory::kPhone;
  EXPECT_FALSE(services::detection_is_redundant({existing("accepted")}, phone));
}

}  // namespace
}  // namespace velloran::api
