// Select similar through the API on a real Matter: which occurrences a
// propagation raises, how matches follow their origin or stand on their own,
// the group buttons and their refusals, the page verdicts a removed group
// gives back, the origin lock and the feature switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "detector/text_layer.h"
#include "fixtures/pdf_fixtures.h"
#include "services/review_service.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using fixtures::PageSpec;
using testing::Served;

// A five-page letter naming "Janet Smith" seven times: the first line of
// page 1 (the origin), once wrapped over a line break, once in capitals,
// twice on page 4 and once on a scanned page 5; "Smithson" is a different word.
std::vector<PageSpec> letter() {
  // The last page's line is drawn as a picture, so the name there has to be read by OCR.
  PageSpec scanned;
  scanned.image = {{72, 150, 28, "Received from Janet Smith"}};
  return {PageSpec{{{72, 100, 12, "Dear Janet Smith and colleagues,"},
                    {72, 130, 12, "we wrote to Janet"},
                    {72, 145, 12, "Smith on the third of May."}}},
          PageSpec{{{72, 100, 12, "Janet Smith called the office."},
                    {72, 130, 12, "The form was signed JANET SMITH in capitals."}}},
          PageSpec{{{72, 100, 12, "Mr Janet Smithson replied for the firm."}}},
          PageSpec{{{72, 100, 12, "Copies to Janet Smith and to Janet Smith again."}}}, scanned};
}

// Serves the letter as a one-folder job and gives the tests short calls for the usual steps:
// origin() makes the first box, propagate() raises its matches, and act() sends a decision. The
// tests drive the API and then read the Matter's records directly, so they check what was stored
// as well as what was answered.
class SelectSimilar : public ::testing::Test {
 protected:
  // Runs in a fixed order: the letter must be on disk before the job is created on its folder, and
  // the job must exist before its document and page ids can be looked up. The switch is cleared
  // first, so a value left in the environment cannot take the routes away.
  void SetUp() override {
    ::unsetenv("VELLORAN_SELECT_SIMILAR");
    const fs::path folder = served.home.path() / "case";
    fs::create_directories(folder);
    pdf = folder / "letter.pdf";
    fixtures::write_pdf(pdf, {letter(), "", "", ""});
    Json job = ok("POST", "/jobs",
                  {{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
    job_id = job["job_id"].get<std::string>();
    // Takes the first document listed. The derived fixture adds a second file to the folder, so
    // there the letter has to be listed first.
    document_id = m().documents.list_by_job(job_id).at(0).document_id;
    for (const auto& p : m().pages.list_by_document(document_id)) pages.push_back(p.page_id);
    // No detection is started in this fixture. The status is set by hand, and origin() supplies
    // the box that a detector would have left.
    m().documents.update_status(document_id, db::DocumentStatus::kDetected);
  }
  // The environment belongs to the whole process, so a value set by one test would reach the next.
  // This runs even when a test stops at a fatal assertion.
  void TearDown() override { ::unsetenv("VELLORAN_SELECT_SIMILAR"); }

  services::MatterRepos& m() { return served.app->container()->matter(job_id); }

  // Gives back the status with the body, for calls that are expected to be refused.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return served.call(method, path, body);
  }
  Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return served.ok(method, path, body);
  }
  // Takes the body by value so that the job id can be added without touching the caller's copy,
  // and unwraps "result" from the answer.
  Json act(Json body) {
    body["job_id"] = job_id;
    return ok("POST", "/review-actions", body)["result"];
  }
  // Starts with "?", so it has to come first in the query; further parameters are appended with
  // "&".
  std::string q() const { return "?job_id=" + job_id; }

  // The box over the first word `first` of the page through the next word `last`.
  engine::BBox words(int page, const std::string& first, const std::string& last) {
    std::optional<engine::BBox> a, b;
    // Works in pixels at 300 dpi. Both tests run on the same block, so passing one word twice
    // gives the box of that single word, as the origin lock test does with "colleagues,".
    for (const detector::TextBlock& w : detector::text_layer_blocks(pdf, page, 300)) {
      if (!a && w.text == first) a = engine::BBox{w.x, w.y, w.width, w.height, page};
      if (a && !b && w.text == last) b = engine::BBox{w.x, w.y, w.width, w.height, page};
    }
    EXPECT_TRUE(a && b) << first << " " << last;
    // EXPECT_TRUE does not stop the function, and the fatal form cannot be used where a value is
    // returned, so a word that was not found ends here, before the empty optionals are read.
    if (!a || !b) return {};
    // The smallest box around both words. Words spanning x 100 to 150 and 160 to 220 give x = 100
    // and a width of 220 - 100 = 120.
    const int64_t x = std::min(a->x, b->x), y = std::min(a->y, b->y);
    return {x, y, std::max(a->x2(), b->x2()) - x, std::max(a->y2(), b->y2()) - y, page};
  }
  // "Janet Smith" on page 1, drawn by the operator (born accepted) or as a detector leaves it.
  std::string origin(bool drawn = true) {
    const engine::BBox box = words(1, "Janet", "Smith");
    if (drawn) {
      return act({{"action_type", "add_candidate"},
                  {"page_id", pages[0]},
                  {"x", box.x},
                  {"y", box.y},
                  {"width", box.width},
                  {"height", box.height},
                  {"category", "person_name"}})["candidate_id"];
    }
    // Written straight into the records, without a review action, so the box is still pending. Its
    // matches then start as pending too, which the follower test relies on.
    engine::Candidate c;
    c.bbox = box;
    c.category = engine::CandidateCategory::kPersonName;
    c.confidence = 0.9;
    c.method = engine::DetectorMethod::kHeuristicPii;
    c.should_redact = true;
    c.label = "Janet Smith";
    const std::string id = m().candidates.create(c, document_id, pages[0], "pii-1").candidate_id;
    // Keeps the page's stored count in step with the box just created directly.
    m().pages.update_candidate_count(pages[0], 1);
    return id;
  }
  Json propagate(const std::string& origin_id, bool ignore_case = false, const Json& extra = Json::object()) {
    // `extra` is laid down first and the named fields are set over it, so it can add a field such
    // as "scope" but cannot replace the origin, the job or the case choice.
    Json body = extra;
    body["origin_candidate_id"] = origin_id;
    body["job_id"] = job_id;
    body["ignore_case"] = ignore_case;
    return ok("POST", "/documents/" + document_id + "/select-similar", body);
  }
  std::string status_of(const std::string& id) { return m().candidates.get(id)->status; }
  std::string page_status(int page) {
    // Pages are numbered from 1 and `pages` is indexed from 0, so page 4 is pages[3].
    return std::string(db::status_name(m().pages.get(pages[page - 1])->review_status));
  }
  // The (action type, provenance) rows of a box, in order.
  std::vector<std::pair<std::string, std::string>> rows_of(const std::string& id) {
    std::vector<std::pair<std::string, std::string>> out;
    // value() throws if an action was stored without a provenance, so such a row fails the test.
    for (const db::ActionRecord& r : m().reviews.list_by_candidate(id))
      out.emplace_back(r.action_type, r.provenance.value());
    return out;
  }

  Served served;
  fs::path pdf;
  std::string job_id, document_id;
  std::vector<std::string> pages;
};

TEST_F(SelectSimilar, ExactModeRaisesWholeWordsAndIgnoreCaseAddsTheCapitals) {
  const std::string o = origin();
  const size_t rows_before = m().reviews.list_by_job(job_id).size();
  Json preview = ok("GET", "/documents/" + document_id + "/select-similar/preview" + q() + "&origin_candidate_id=" + o);
  EXPECT_EQ(preview["origin_string"], "Janet Smith");
  // The wrapped occurrence is two boxes, one per line: five occurrences, six boxes.
  EXPECT_EQ(preview["would_create"], 6);
  EXPECT_EQ(preview["skipped_existing"], 0);
  EXPECT_EQ(preview["pages_read_by_ocr"], Json({5}));
  EXPECT_EQ(preview["fully_searched"], false);
  // No group exists yet, since the preview does not create one.
  EXPECT_EQ(preview["group_id"], nullptr);
  std::vector<std::string> keys;
  for (const auto& [page, boxes] : preview["occurrences_by_page"].items()) keys.push_back(page);
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "4", "5"})) << "never page 3's Smithson";
  EXPECT_EQ(preview["occurrences_by_page"]["4"].size(), 2u);
  EXPECT_EQ(m().reviews.list_by_job(job_id).size(), rows_before) << "a preview writes nothing";

  Json exact = propagate(o);
  EXPECT_EQ(exact["count"], 6);
  EXPECT_EQ(exact["member_status"], "accepted");
  const std::string group_id = exact["group_id"];
  for (const Json& id : exact["created_candidate_ids"]) {
    const db::CandidateRecord c = *m().candidates.get(id.get<std::string>());
    EXPECT_EQ(c.status, "accepted");
    EXPECT_EQ(c.label, "Janet Smith");
    EXPECT_EQ(c.detector_version, "select_similar");
    EXPECT_EQ(c.category, "person_name");
    EXPECT_NE(c.bbox_page, 3);
    EXPECT_EQ(rows_of(id), (std::vector<std::pair<std::string, std::string>>{{"add_candidate", "propagation"}}));
  }
  EXPECT_EQ(m().candidates.get(o)->propagation_group_id.value(), group_id) << "the origin is stamped";
  // Both names on page 4 became boxes, and the page's stored count was raised with them.
  EXPECT_EQ(m().pages.get(pages[3])->candidate_count, 2);

  // While the group lives the origin cannot propagate again.
  Json again = propagate(o, true);
  EXPECT_EQ(again["refusal"], "origin_leads_live_group");
  EXPECT_EQ(again["count"], 0);

  // After Dismiss all, case-folded: the same group grows by every
  // occurrence, the capitals included, since dismissed boxes cover nothing.
  ok("POST", "/propagation-groups/" + group_id + "/dismiss" + q());
  Json folded = propagate(o, true);
  EXPECT_EQ(folded["group_id"], group_id);
  EXPECT_EQ(folded["ignore_case"], true);
  // The six boxes from before plus the capitals on page 2.
  EXPECT_EQ(folded["count"], 7);
  EXPECT_EQ(m().propagation_groups.list_by_job(job_id).size(), 1u);
  // The answer reports the case choice of this run, while the stored group still holds the one it
  // was created with.
  EXPECT_EQ(m().propagation_groups.get(group_id)->ignore_case, 0) << "the group keeps its case choice";
  EXPECT_EQ(propagate(o)["refusal"], "origin_leads_live_group");
}

// The six matches are split at the start: ids[0] is set apart, ids[1] is decided by hand, and
// ids[2] to ids[5] go on following. Each later count comes from that split, with or without the
// origin. The steps build on one another, so moving a decision changes the numbers after it.
TEST_F(SelectSimilar, FollowersTakeTheOriginsDecisionsAndMatchesOnTheirOwnKeepTheirs) {
  const std::string o = origin(false);
  Json result = propagate(o);
  // Fatal, because the ids are indexed below.
  ASSERT_EQ(result["count"], 6);
  EXPECT_EQ(result["member_status"], "pending");
  std::vector<std::string> ids = result["created_candidate_ids"];
  const std::string group_id = result["group_id"];
  const std::string apart = ids[0], by_hand = ids[1];

  // Setting a match apart does not decide it: its status is still pending after the origin is
  // accepted.
  Json separated = act({{"action_type", "decide_separately"}, {"candidate_id", apart}});
  EXPECT_EQ(separated["decided_separately"], true);
  EXPECT_EQ(separated["decided_on_own"], true);
  act({{"action_type", "reject"}, {"candidate_id", by_hand}});

  Json accepted = act({{"action_type", "accept"}, {"candidate_id", o}});
  // Six matches less the one set apart and the one rejected by hand.
  EXPECT_EQ(accepted["propagated_to_matches"], 4);
  EXPECT_EQ(status_of(apart), "pending");
  EXPECT_EQ(status_of(by_hand), "rejected");
  for (size_t i = 2; i < ids.size(); ++i) {
    EXPECT_EQ(status_of(ids[i]), "accepted");
    EXPECT_EQ(rows_of(ids[i]).back(), (std::pair<std::string, std::string>{"accept", "follow"}));
  }

  // A follower's grounds are its origin's; the origin's reach every follower.
  auto [refused, why] = call(
      "POST", "/review-actions",
      {{"job_id", job_id}, {"action_type", "record_reason"}, {"candidate_id", ids[2]}, {"tags", {"pii_third_party"}}});
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(why["detail"]["reason"], "follower_grounds");
  Json reason = act({{"action_type", "record_reason"},
                     {"candidate_id", o},
                     {"tags", {"pii_third_party"}},
                     {"reason", "A neighbour"}});
  EXPECT_EQ(reason["propagated_to_matches"], 4);
  EXPECT_EQ(m().candidates.get(ids[2])->operator_reason.value(), "A neighbour");
  EXPECT_EQ(rows_of(ids[2]).back(), (std::pair<std::string, std::string>{"record_reason", "follow"}));
  EXPECT_FALSE(m().candidates.get(apart)->operator_reason) << "set apart: its own grounds";
  EXPECT_FALSE(m().candidates.get(by_hand)->operator_reason) << "decided by hand: its own grounds";

  Json state = ok("GET", "/propagation-groups/" + group_id + q());
  EXPECT_EQ(state["origin_status"], "accepted");
  EXPECT_EQ(state["origin_tags"], Json({"pii_third_party"}));
  // Matches decided on their own still belong to the group, so all six survive. Redacting are the
  // origin and its four followers, which makes five: the match set apart is pending and the other
  // is rejected.
  EXPECT_EQ(state["surviving_count"], 6);
  EXPECT_EQ(state["decided_on_own_count"], 2);
  EXPECT_EQ(state["redacting_count"], 5);
  // Accept would change nothing, as the origin and its followers are accepted already. Reject
  // would change those five. Dismiss covers the four followers, because it leaves the origin in
  // place.
  EXPECT_EQ(state["would_change"], (Json{{"accept", 0}, {"reject", 5}, {"reset", 4}, {"dismiss", 4}}));
  // The match set apart is the one still pending. Its page is read from its record, so the check
  // does not depend on which occurrence came first in the list.
  EXPECT_EQ(state["undecided_pages"], Json({m().candidates.get(apart)->bbox_page}));

  // Keep all: the origin and its followers; nothing decided on its own.
  Json kept = ok("POST", "/propagation-groups/" + group_id + "/reject" + q());
  EXPECT_EQ(kept["count"], 5);
  EXPECT_EQ(status_of(o), "rejected");
  EXPECT_EQ(status_of(apart), "pending");
  // A group button leaves "group" as the provenance, where a decision passed on from the origin
  // leaves "follow".
  EXPECT_EQ(rows_of(ids[3]).back(), (std::pair<std::string, std::string>{"reject", "group"}));

  // Undoing a hand decision lets the match follow its origin again.
  act({{"action_type", "accept"}, {"candidate_id", by_hand}});
  Json undone = act({{"action_type", "reset"}, {"candidate_id", by_hand}});
  EXPECT_EQ(undone["status"], "rejected");
  EXPECT_EQ(rows_of(by_hand).back(), (std::pair<std::string, std::string>{"reject", "follow"}));
  // Rejoining: the match set apart takes the origin's verdict and grounds.
  Json rejoined = act({{"action_type", "follow_origin"}, {"candidate_id", apart}});
  EXPECT_EQ(rejoined["status"], "rejected");
  EXPECT_EQ(rejoined["decided_separately"], false);
  // The grounds were recorded while this match stood apart, so they can only have reached it
  // through rejoining.
  EXPECT_EQ(rejoined["operator_reason"], "A neighbour");

  // Only a live match can be set apart.
  auto [not_match, answer] =
      call("POST", "/review-actions", {{"job_id", job_id}, {"action_type", "decide_separately"}, {"candidate_id", o}});
  EXPECT_EQ(not_match, 404);
  EXPECT_EQ(answer["detail"], "Only a Select similar match can be decided separately");
}

// Pages 2 and 4 are both confirmed clear and both reopened by a match. The operator then edits
// page 2 alone, so dismissing the group may give page 4 its verdict back but must leave page 2
// open. The second half runs the origin again and removes it together with its matches.
TEST_F(SelectSimilar, RemovingAGroupGivesBackThePagesItReopened) {
  for (const std::string& p : pages) m().pages.mark_first_viewed(p);
  ok("POST", "/pages/" + pages[3] + "/confirm-clear" + q());
  ok("POST", "/pages/" + pages[1] + "/confirm-clear" + q());
  const std::string o = origin();
  Json result = propagate(o);
  const std::string group_id = result["group_id"];
  EXPECT_EQ(page_status(4), "in_progress") << "a match landing reopens a done page";
  EXPECT_EQ(page_status(2), "in_progress");
  // The sweep withholds every page a match reached; the page view shows the group.
  Json sweep = ok("GET", "/documents/" + document_id + "/complete/preview" + q());
  // Page 3 is absent because no match landed there. Page 1 is present because the wrapped name is
  // on it.
  EXPECT_EQ(sweep["changed_elsewhere_page_numbers"], Json({1, 2, 4, 5}));
  Json view = ok("GET", "/documents/" + document_id + "/pages/4" + q());
  // Fatal, because the first candidate is read next.
  ASSERT_EQ(view["candidates"].size(), 2u);
  EXPECT_EQ(view["candidates"][0]["propagation_group_id"], group_id);
  EXPECT_EQ(view["candidates"][0]["decided_on_own"], false);
  EXPECT_EQ(view["propagation_groups"][group_id]["surviving_count"], 6);
  EXPECT_EQ(view["propagation_groups"][group_id]["origin_string"], "Janet Smith");
  // The operator works on page 2 meanwhile: it is theirs now.
  act({{"action_type", "add_candidate"}, {"page_id", pages[1]}, {"x", 10}, {"y", 10}, {"width", 50}, {"height", 20}});

  Json origin_state = ok("GET", "/candidates/" + o + "/propagation-origin" + q());
  EXPECT_EQ(origin_state["group_ids"], Json({group_id}));
  EXPECT_EQ(origin_state["surviving_count"], 6);

  Json dismissed = ok("POST", "/propagation-groups/" + group_id + "/dismiss" + q());
  EXPECT_EQ(dismissed["count"], 6);
  EXPECT_EQ(status_of(o), "accepted") << "Dismiss all leaves the origin";
  EXPECT_EQ(page_status(4), "confirmed_clear");
  EXPECT_EQ(page_status(2), "in_progress");
  // Dismissed boxes no longer count towards the page, which fits its being confirmed clear again.
  EXPECT_EQ(m().pages.get(pages[3])->candidate_count, 0);

  auto [ended, why] = call("POST", "/propagation-groups/" + group_id + "/accept" + q());
  EXPECT_EQ(ended, 409);
  EXPECT_EQ(why["detail"], (Json{{"reason", "group_ended"},
                                 {"message",
                                  "This Select similar group has ended: every match in it was dismissed. "
                                  "Nothing was changed."}}));
  // An unknown group gets a different answer from one that has ended, so a caller can tell the two
  // apart.
  EXPECT_EQ(call("GET", "/propagation-groups/nope" + q()).second["detail"], "Propagation group nope not found");

  // Delete all: a match kept by hand stays, the origin goes last.
  Json second = propagate(o);
  std::vector<std::string> ids = second["created_candidate_ids"];
  act({{"action_type", "reject"}, {"candidate_id", ids[0]}});
  // Six matches less the one just rejected by hand. The deletion below counts six because the
  // origin is added to those five.
  EXPECT_EQ(ok("GET", "/candidates/" + o + "/propagation-origin" + q())["removable_count"], 5);
  Json deleted = ok("POST", "/candidates/" + o + "/propagation-origin/dismiss" + q());
  EXPECT_EQ(deleted["count"], 6);
  EXPECT_EQ(deleted["dismissed_candidate_ids"].back(), o);
  EXPECT_EQ(status_of(ids[0]), "rejected");
  EXPECT_EQ(rows_of(o).back(), (std::pair<std::string, std::string>{"remove_candidate", "operator"}));
  // The origin is already gone, so a repeat succeeds and reports nothing removed.
  EXPECT_EQ(ok("POST", "/candidates/" + o + "/propagation-origin/dismiss" + q())["count"], 0) << "safe to repeat";
}

// The lock applies while the origin has live matches, so propagate() has to run before either
// resize. The first resize goes through ok() and must be accepted, the second through call() and
// must be refused.
TEST_F(SelectSimilar, ALiveOriginMayBeFittedToItsTextButNotMovedOffIt) {
  const std::string o = origin();
  propagate(o);
  const engine::BBox box = m().candidates.get_as_candidate(o)->bbox;
  // A little looser around the same words: still "Janet Smith".
  act({{"action_type", "resize"},
       {"candidate_id", o},
       {"new_bbox", {{"x", box.x - 4}, {"y", box.y - 3}, {"width", box.width + 8}, {"height", box.height + 6}}}});
  // Another word from the same line as the origin, so what changes is the text under the box and
  // not the page.
  const engine::BBox other = words(1, "colleagues,", "colleagues,");
  auto [status, answer] =
      call("POST", "/review-actions",
           {{"job_id", job_id},
            {"action_type", "resize"},
            {"candidate_id", o},
            {"new_bbox", {{"x", other.x}, {"y", other.y}, {"width", other.width}, {"height", other.height}}}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["reason"], "origin_locked");
  EXPECT_EQ(answer["detail"]["origin_string"], "Janet Smith");
  EXPECT_EQ(
      answer["detail"]["message"],
      "This box is the origin of a Select similar group for \u201cJanet Smith\u201d. It can be resized to fit that "
      "text, but not moved onto different text while the group has matches. Dismiss all of its matches to free "
      "it.");
}

TEST_F(SelectSimilar, TheSwitchTakesEveryRouteAway) {
  const std::string o = origin();
  // The group "g" does not exist, which does not matter here: with the switch off the answer is a
  // bare "Not found", while a working route names the group it could not find. The first two
  // routes are called without a body or parameters and must still give that bare answer.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/documents/" + document_id + "/select-similar"},
      {"GET", "/documents/" + document_id + "/select-similar/preview"},
      {"GET", "/propagation-groups/g" + q()},
      {"POST", "/propagation-groups/g/accept" + q()},
      {"POST", "/propagation-groups/g/reject" + q()},
      {"POST", "/propagation-groups/g/reset" + q()},
      {"POST", "/propagation-groups/g/dismiss" + q()},
      {"GET", "/candidates/" + o + "/propagation-origin" + q()},
      {"POST", "/candidates/" + o + "/propagation-origin/dismiss" + q()},
  };
  ::setenv("VELLORAN_SELECT_SIMILAR", " Off ", 1);
  // Capitals and surrounding spaces do not stop "off" from being recognised. The variable is
  // changed after the fixture has already made requests, so its value has to be read again
  // afterwards and not once at the start.
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(call(method, path), (std::pair<int, Json>{404, Json{{"detail", "Not found"}}})) << path;
  }
  ::setenv("VELLORAN_SELECT_SIMILAR", "disabled", 1);
  // "disabled" does not count as off. The answer names the group, which shows that the route is
  // working again.
  EXPECT_EQ(call("GET", "/propagation-groups/g" + q()).second["detail"], "Propagation group g not found");
}

}  // namespace
}  // namespace velloran::api

namespace velloran::api {
namespace {

// The same letter in a Matter with a second document naming the origin's
// person: a whole-Matter propagation reaches it, and its match follows the
// origin like any other.
class SelectSimilarAcrossTheMatter : public SelectSimilar {
 protected:
  // The second document has to be written before the base SetUp runs, because that is where the
  // job is created on the folder. Its id is then found by file name, as the base keeps the
  // letter's id alone.
  void SetUp() override {
    const fs::path folder = served.home.path() / "case";
    fixtures::write_pdf(folder / "other.pdf",
                        {{PageSpec{{{72, 100, 12, "Janet Smith wrote again in June."},
                                    {72, 130, 12, "JANET SMITH signed it; Janet Smithson did not."}}}},
                         "",
                         "",
                         ""});
    SelectSimilar::SetUp();
    for (const db::DocumentRecord& d : m().documents.list_by_job(job_id)) {
      if (d.filename == "other.pdf") other = d.document_id;
    }
    // Fatal, so the test body does not run with an empty document id.
    ASSERT_FALSE(other.empty());
  }
  std::vector<db::CandidateRecord> boxes_in_other() {
    return m().candidates.list_by_page(m().pages.get_by_number(other, 1)->page_id);
  }
  std::string other;
};

TEST_F(SelectSimilarAcrossTheMatter, TheOtherDocumentsOccurrencesJoinTheGroupAndFollowTheOrigin) {
  const std::string o = origin();
  // The preview takes the scope as a query parameter, while the propagation below takes it in the
  // body through `extra`.
  const Json preview = ok("GET", "/documents/" + document_id + "/select-similar/preview" + q() +
                                     "&origin_candidate_id=" + o + "&scope=matter");
  EXPECT_EQ(preview["other_documents_matched"], 1) << preview.dump();
  ASSERT_EQ(preview["occurrences_elsewhere"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["occurrences_elsewhere"][0]["document_id"], other);
  EXPECT_TRUE(boxes_in_other().empty());  // the preview writes nothing

  const Json done = propagate(o, false, Json{{"scope", "matter"}});
  const std::string group = done["group_id"].get<std::string>();
  std::vector<db::CandidateRecord> there = boxes_in_other();
  // Of the three names in the other document, just the one at its start matches in both case and
  // whole words.
  ASSERT_EQ(there.size(), 1u) << "case matters: the capitals are left, and Smithson is another word";
  EXPECT_EQ(there[0].label, "Janet Smith");
  EXPECT_EQ(there[0].propagation_group_id, group);
  EXPECT_EQ(there[0].status, "accepted");

  // Kept at its origin, kept in the other document too.
  act({{"action_type", "reject"}, {"candidate_id", o}});
  // `there` was read before the rejection, so the status is fetched again from the records.
  EXPECT_EQ(status_of(there[0].candidate_id), "rejected");
}

}  // namespace
}  // namespace velloran::api
