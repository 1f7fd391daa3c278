// The decisions log: records and outcomes, the exact line format, and the
// hash chain checked by an independent verifier (nlohmann's own sorted,
// ASCII-escaped serialisation) that catches every edit and swap.
#include "export/decisions_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/clock.h"
#include "common/hash.h"
#include "db/candidate_repository.h"
#include "db/deferred.h"
#include "db/document_repository.h"
#include "db/page_repository.h"
#include "db/propagation_group_repository.h"
#include "db/schema.h"
#include "support/test_support.h"

namespace velloran::exporting {
namespace {

namespace fs = std::filesystem;

// What a reader of the pack does, written without the code under test.
class DecisionsLog : public ::testing::Test {
 protected:
  // Sets up one in-memory matter with a document, a page on it and an accepted candidate on that
  // page. The order is fixed, because each row is created with the ids of the rows before it;
  // act() then uses the same ids.
  void SetUp() override {
    conn = db::deferrable(db::init_matter_db(":memory:"));
    documents = std::make_unique<db::DocumentRepository>(*conn);
    pages = std::make_unique<db::PageRepository>(*conn);
    candidates = std::make_unique<db::CandidateRepository>(*conn);
    reviews = std::make_unique<db::ReviewActionRepository>(*conn);
    groups = std::make_unique<db::PropagationGroupRepository>(*conn);
    engine::DocumentInfo info;
    info.filename = "a.pdf";
    info.path = "/x/a.pdf";
    info.sha256 = std::string(64, 'a');
    info.page_count = 1;
    doc = documents->create("job1", info).document_id;
    page = pages->create(doc, 1, 2480, 3508).page_id;
    engine::Candidate c;
    c.bbox = {10, 20, 30, 40, 1};
    c.category = engine::CandidateCategory::kEmail;
    c.status = engine::CandidateStatus::kAccepted;
    box = candidates->create(c, doc, page, "pii_1.0").candidate_id;
  }
  // Stores one operator action for job1 and returns its record, filling only the fields the type
  // calls for. Document-level acts get no page, and only accept, reject and resize name the
  // candidate, so a complete_page action is stored without one.
  db::ActionRecord act(const std::string& type, std::optional<std::string> new_status = std::nullopt,
                       std::optional<std::string> detail = std::nullopt) {
    db::NewReviewAction a;
    a.job_id = "job1";
    a.document_id = doc;
    if (type != "exclude_document" && type != "include_document") a.page_id = page;
    if (type == "accept" || type == "reject" || type == "resize") a.candidate_id = box;
    a.action_type = type;
    a.provenance = "operator";
    a.new_status = new_status;
    if (detail) a.detail = Json::parse(*detail);
    // The box moves by one pixel in x, from 10 to 11, which gives the chain test a value it can
    // find in the line and alter.
    if (type == "resize") {
      a.old_bbox = Json{{"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}};
      a.new_bbox = Json{{"x", 11}, {"y", 20}, {"w", 30}, {"h", 40}};
    }
    // The chain test searches the finished file for words of this note, so changing the text here
    // means changing that search too.
    if (type == "exclude_document") a.reason = "Duplicate of the signed copy";
    return reviews->create(a);
  }

  // Declared before the repositories, which are built on *conn, so the connection is destroyed
  // after them.
  std::shared_ptr<db::DeferredCommitConnection> conn;
  std::unique_ptr<db::DocumentRepository> documents;
  std::unique_ptr<db::PageRepository> pages;
  std::unique_ptr<db::CandidateRepository> candidates;
  std::unique_ptr<db::ReviewActionRepository> reviews;
  std::unique_ptr<db::PropagationGroupRepository> groups;
  std::string doc, page, box;
  testing::TempDir dir;
};

// Neither the type nor the status decides alone. record_reason with "accepted" has no outcome
// while add_candidate with "accepted" is "redacted", and accept_all_page is "redacted" with no
// status at all.
TEST(DecisionOutcome, EveryRule) {
  struct {
    const char* type;
    std::optional<std::string> status;
    std::optional<std::string> outcome;
  } cases[] = {
      {"exclude_document", std::nullopt, "excluded"},
      {"include_document", std::nullopt, "included"},
      {"record_reason", "accepted", std::nullopt},
      {"follow_origin", "rejected", std::nullopt},
      {"accept", "accepted", "redacted"},
      {"resize", "resized", "redacted"},
      {"reject", "rejected", "kept"},
      {"remove_candidate", "dismissed", "dismissed"},
      {"accept_all_page", std::nullopt, "redacted"},
      {"reject_all_page", std::nullopt, "kept"},
      {"dismiss_all_page", std::nullopt, "dismissed"},
      {"undo", "pending", std::nullopt},
      {"complete_page", "completed", std::nullopt},
      {"add_candidate", "accepted", "redacted"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision_outcome(c.type, c.status), c.outcome) << c.type;
}

TEST_F(DecisionsLog, AnEmptyLogIsAnEmptyFileAndNoSeal) {
  const fs::path file = dir.path() / "decisions.jsonl";
  // With no entries there is no first or last hash to report, so the result is empty. The file is
  // still created, with zero bytes.
  EXPECT_FALSE(write_decisions_jsonl(*reviews, "job1", file));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_FALSE(compute_decisions_chain(*reviews, "job1"));
}

TEST_F(DecisionsLog, LinesChainAndAnyEditOrSwapBreaksTheChain) {
  // Tags and reason are set on the candidate, not on the action, and still have to appear in the
  // line of the accept action. The accented letter is there to exercise the ASCII escaping.
  candidates->update_tags_and_reason(box, {"pii_third_party"}, std::string("Café owner's address"));
  conn->commit();
  act("accept", "accepted");
  act("resize", "accepted");
  act("complete_page", "completed");
  act("exclude_document", std::nullopt,
      R"({"reason": "duplicate", "note_suppressed": true, "duplicate_of": "d2", "evidence": {"same_text": true}})");
  const fs::path file = dir.path() / "decisions.jsonl";
  std::optional<DecisionsChain> chain = write_decisions_jsonl(*reviews, "job1", file);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->entry_count, 4);
  // The chain computed from the stored rows, with no file involved, must end in the same hash as
  // the one returned by the writing call.
  auto computed = compute_decisions_chain(*reviews, "job1");
  EXPECT_EQ(computed->final_sha256, chain->final_sha256);

  std::vector<std::string> lines = testing::file_lines(file);
  ASSERT_EQ(lines.size(), 4u);
  // The verifier returns how many lines hold, counted from the start, so 4 of 4 means the chain is
  // whole.
  EXPECT_EQ(testing::verified_chain_lines(lines), 4u);
  // The genesis hash is the first line's own entry hash and the final hash is the last line's.
  EXPECT_EQ(Json::parse(lines[0])["entry_sha256"], chain->genesis_sha256);
  EXPECT_EQ(Json::parse(lines[3])["entry_sha256"], chain->final_sha256);

  // The line format: record key order, no whitespace, ASCII escapes.
  EXPECT_EQ(lines[0].rfind("{\"timestamp\":\"", 0), 0u);
  EXPECT_NE(
      lines[0].find(
          R"("tags":["pii_third_party"],"operator_reason":"Caf\u00e9 owner's address","outcome":"redacted","entry_sha256":")"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("old_bbox":{"x":10,"y":20,"w":30,"h":40},"new_bbox":{"x":11,"y":20,"w":30,"h":40})"),
            std::string::npos);
  // A page-level act has no candidate: the id is written as null but the tags as an empty array,
  // and both keys stay in the line.
  EXPECT_NE(lines[2].find(R"("candidate_id":null)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("tags":[],)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("outcome":null)"), std::string::npos);
  // A suppressed note travels nowhere.
  Json excluded = Json::parse(lines[3]);
  // act() did store a reason with this exclusion; note_suppressed in the detail is what turns it
  // into null here.
  EXPECT_EQ(excluded["operator_reason"], nullptr);
  EXPECT_EQ(excluded["note_suppressed"], true);
  EXPECT_EQ(excluded["exclusion_reason"], "duplicate");
  EXPECT_EQ(excluded["outcome"], "excluded");
  // The whole file is searched, so the note may not slip out through some other field either.
  EXPECT_EQ(testing::read_file(file).find("signed copy"), std::string::npos);

  // Editing one character, or swapping two lines, fails verification from there on.
  std::vector<std::string> edited = lines;
  edited[1].replace(edited[1].find("\"x\":11"), 6, "\"x\":12");
  EXPECT_EQ(testing::verified_chain_lines(edited), 1u);
  std::vector<std::string> swapped = lines;
  std::swap(swapped[1], swapped[2]);
  // Both swapped lines are unaltered in themselves, but each hash also depends on the line before,
  // so the chain fails at the first one out of place.
  EXPECT_EQ(testing::verified_chain_lines(swapped), 1u);
  std::vector<std::string> dropped = lines;
  dropped.erase(dropped.begin() + 2);
  // The first two lines keep their places; the old fourth line now follows the second and no
  // longer fits.
  EXPECT_EQ(testing::verified_chain_lines(dropped), 2u);
}

TEST_F(DecisionsLog, RowsOfOneInstantKeepTheirOrderAndGroupMembersSayHowTheyMatched) {
  set_clock_source_for_testing([] { return int64_t{1'797'000'000'000'000}; });  // one instant for both rows
  act("reject", "rejected");
  act("accept", "accepted");
  // Puts the normal clock back, so the fixed instant does not carry over into later steps or
  // tests.
  set_clock_source_for_testing(nullptr);
  db::NewPropagationGroup g;
  g.job_id = "job1";
  g.origin_string = "jo@example.org";
  g.origin_candidate_id = box;
  g.ignore_case = true;
  const std::string group = groups->create(g).group_id;
  candidates->set_propagation_group(box, group);
  conn->commit();
  // The group was made after both actions were stored, yet the first record reports
  // match_ignored_case below. That value comes from the candidate's group as it stands when the
  // log is listed, not from the time of the action.
  auto records = reviews->list_for_decisions_log("job1");
  ASSERT_EQ(records.size(), 2u);
  Json first = decision_record(records[0]);
  EXPECT_EQ(first["action_type"], "reject");
  EXPECT_EQ(first["match_ignored_case"], true);
  EXPECT_EQ(decision_record(records[1])["action_type"], "accept");
  // The hashed form sorts its keys, unlike the written line, which starts with the timestamp. A
  // verifier has to sort the keys again before hashing.
  EXPECT_EQ(canonical_form(first).find("\"action_id\""), 1u);  // sorted: action_id first
  // The entry hash is left out of the text it is computed from, since it cannot cover itself.
  EXPECT_EQ(canonical_form(first).find("entry_sha256"), std::string::npos);
}

}  // namespace
}  // namespace velloran::exporting
