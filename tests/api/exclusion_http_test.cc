// Document exclusion through the API on a real Matter: every refusal with
// its message and pages, the copy check by identical file and by same text,
// the audit record of each act, and including again.
#include <gtest/gtest.h>

#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using fixtures::PageSpec;
using testing::Served;

// These tests drive the exclude, include and preview endpoints over HTTP on a Matter of seven
// small files, and check both the answers and the rows left in the Matter's repositories. States
// that would otherwise need a browser or a failing run, such as pages seen or a failed document,
// are set directly through the repositories. Each test gets its own server and Matter, but the
// steps inside a test share them, so a later expectation often rests on an earlier act. The text
// below is written into several files, which is what makes them copies of each other.
constexpr const char* kFigures = "Quarterly figures for the north office";

class Exclusion : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path folder = served.home.path() / "case";
    fs::create_directories(folder);
    // Three files hold the same words in different ways: b.pdf is a byte copy of a.pdf, so the
    // pair passes as identical_file, while notes.txt shares only the text and can reach no more
    // than same_text.
    fixtures::write_pdf(folder / "a.pdf", {{PageSpec{{{72, 100, 12, kFigures}}}}, "", "", ""});
    fs::copy_file(folder / "a.pdf", folder / "b.pdf");
    testing::write_file(folder / "notes.txt", std::string(kFigures) + "\n");
    // The one file with two pages, so that a test can leave just page 2 unseen and the comparison
    // with a.pdf has a page count to report.
    fixtures::write_pdf(
        folder / "c.pdf",
        {{PageSpec{{{72, 100, 12, "Minutes of the board"}}}, PageSpec{{{72, 100, 12, "Page two"}}}}, "", "", ""});
    fixtures::write_pdf(folder / "d.pdf", {{PageSpec{{{72, 100, 12, "A different memo"}}}}, "", "", ""});
    fixtures::write_pdf(folder / "e.pdf", {{PageSpec{{{72, 100, 12, "Redaction failed here"}}}}, "", "", ""});
    fixtures::write_pdf(folder / "gone.pdf", {{PageSpec{{{72, 100, 12, "Soon moved away"}}}}, "", "", ""});
    // Creates the Matter without starting detection. The tests rely on that: detection_not_run and
    // the recorded "detection":"not_run" both need documents that no run has touched.
    Json job = ok("POST", "/jobs",
                  {{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
    job_id = job["job_id"].get<std::string>();
    for (const db::DocumentRecord& d : m().documents.list_by_job(job_id)) ids[d.filename] = d.document_id;
    // A fatal check, so a missing file stops the test here and not later as an empty id from
    // ids[...].
    ASSERT_EQ(ids.size(), 7u);
    // Removed only after the Matter has listed it: the document record stays, but the source can
    // no longer be read, which is what leads to copy_unreadable.
    fs::remove(folder / "gone.pdf");
  }

  // Needs job_id, so it can be used only after SetUp has created the job.
  services::MatterRepos& m() { return served.app->container()->matter(job_id); }
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return served.call(method, path, body);
  }
  Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return served.ok(method, path, body);
  }
  // Uses ids.at, so a mistyped file name throws and does not send a request with an empty id.
  std::pair<int, Json> exclude(const std::string& file, Json body) {
    return call("POST", "/documents/" + ids.at(file) + "/exclude?job_id=" + job_id, body);
  }
  // Marks every page as seen in the repository without rendering any, and so satisfies the rule
  // that a document's pages were on screen.
  void viewed(const std::string& file) {
    for (const db::PageRecord& p : m().pages.list_by_document(ids.at(file))) m().pages.mark_first_viewed(p.page_id);
  }
  // Inserting at the front turns the list round: index 0 is the document's first act and back()
  // its latest.
  std::vector<db::ActionRecord> acts(const std::string& file) {
    std::vector<db::ActionRecord> out;
    for (const db::ActionRecord& r : m().reviews.list_by_job(job_id)) {
      if (r.document_id == ids.at(file)) out.insert(out.begin(), r);  // the list is newest first
    }
    return out;
  }

  Served served;
  std::string job_id;
  std::map<std::string, std::string> ids;  // file name → document id
};

TEST_F(Exclusion, EveryRefusalAnswersItsMessageAndWritesNothing) {
  // Only page 1 is seen, so the refusal for c.pdf counts one page and lists {2}.
  m().pages.mark_first_viewed(m().pages.get_by_number(ids["c.pdf"], 1)->page_id);
  // The last argument names the stage that failed. A "redaction" failure limits the document to
  // the system's own reason; further down, c.pdf fails at "detection" and can still be excluded on
  // a named ground.
  m().documents.update_status(ids["e.pdf"], db::DocumentStatus::kFailed, std::string("RedactionError: disk full"),
                              std::string("redaction"));
  // With d.pdf fully seen, its cases get past the page check and meet the refusal each one is
  // about.
  viewed("d.pdf");
  // An empty message means the wording is not compared, while omitted pages are compared and must
  // come back as an empty array. The cases share one Matter and stay independent only because a
  // refusal changes nothing.
  struct Case {
    const char* file;
    Json body;
    const char* refusal;
    std::string message;
    std::vector<int> pages;
  } cases[] = {
      {"c.pdf", {{"reason", "spam"}}, "unknown_reason", "'spam' is not a reason a document can be excluded for."},
      {"c.pdf",
       {{"reason", "not_requester_personal_data"}},
       "pages_not_viewed",
       "1 page of this document has not been on screen yet. Look at every page before saying what the document is.",
       {2}},
      {"d.pdf", {{"reason", "not_in_statutory_record"}}, "detection_not_run", ""},
      {"d.pdf", {{"reason", "other"}, {"note", "   "}}, "note_required", "Say why in the note: \"other\" needs one."},
      {"d.pdf",
       {{"reason", "other"}, {"note", "Sent by mistake"}, {"note_suppressed", true}},
       "justification_required",
       "Say why the note is withheld from the requester: a suppressed note keeps its justification on the record."},
      {"e.pdf",
       {{"reason", "other"}, {"note", "x"}},
       "system_reason",
       "A document that could not be redacted is excluded for that reason, which Velloran states; nothing is "
       "asserted about its content."},
      {"d.pdf",
       {{"reason", "duplicate"}},
       "duplicate_of_invalid",
       "Name the document this one is a copy of \u2014 another document in this Matter that is not itself excluded."},
      {"d.pdf",
       {{"reason", "duplicate"}, {"duplicate_of", ids["d.pdf"]}},
       "duplicate_of_invalid",
       "Name the document this one is a copy of \u2014 another document in this Matter that is not itself excluded."},
      {"c.pdf",
       {{"reason", "duplicate"}, {"duplicate_of", ids["a.pdf"]}},
       "not_a_copy",
       "These two documents are not copies of each other. c.pdf has 2 pages and a.pdf has 1; their text differs. To "
       "exclude c.pdf on another ground, choose it and say why."},
      {"d.pdf",
       {{"reason", "duplicate"}, {"duplicate_of", ids["gone.pdf"]}},
       "copy_unreadable",
       "Velloran could not read gone.pdf to compare the two, so it cannot show that one is a copy of the other. To "
       "exclude d.pdf on another ground, choose it and say why."},
      {"notes.txt",
       {{"reason", "duplicate"}, {"duplicate_of", ids["a.pdf"]}},
       "pages_not_viewed",
       "1 page of this document has not been on screen yet. It has the same text as a.pdf, but text cannot show a "
       "stamp, a handwritten note or an annotation: look at every page before excluding it as a copy.",
       {1}},
  };
  // Counted after the setup above and compared after the loop: a refused act may add no row to the
  // review record, just as it may set no excluded_at.
  const size_t rows_before = m().reviews.list_by_job(job_id).size();
  for (const Case& c : cases) {
    auto [status, answer] = exclude(c.file, c.body);
    EXPECT_EQ(status, 409) << c.refusal;
    const Json& detail = answer["detail"];
    EXPECT_EQ(detail["reason"], "exclusion_refused");
    EXPECT_EQ(detail["refusal"], c.refusal);
    if (!c.message.empty()) {
      EXPECT_EQ(detail["message"], c.message) << c.refusal;
    }
    EXPECT_EQ(detail["page_numbers"], Json(c.pages)) << c.refusal;
  }
  EXPECT_EQ(m().reviews.list_by_job(job_id).size(), rows_before);
  for (const auto& [file, id] : ids) EXPECT_FALSE(m().documents.get(id)->excluded_at.has_value()) << file;

  // The system's own reason is the one a failed document takes.
  Json failed = exclude("e.pdf", {{"reason", "redaction_failed"}}).second;
  EXPECT_EQ(failed["exclusion_reason"], "redaction_failed");
  EXPECT_EQ(failed["status"], "failed") << "exclusion is not a status";
  // Detection that failed still counts as run for the named tests.
  viewed("c.pdf");
  m().documents.update_status(ids["c.pdf"], db::DocumentStatus::kFailed, std::string("DetectionError: x"),
                              std::string("detection"));
  EXPECT_EQ(ok("GET", "/documents/" + ids["c.pdf"] + "/exclusion/preview?job_id=" + job_id)["detection"], "failed");
  // The same kind of reason that d.pdf was refused for lack of a detection run is accepted here.
  // It also leaves c.pdf excluded, which the next request depends on.
  EXPECT_EQ(exclude("c.pdf", {{"reason", "not_requester_personal_data"}}).first, 200);
  auto [again, answer] = exclude("c.pdf", {{"reason", "other"}, {"note", "x"}});
  EXPECT_EQ(answer["detail"]["message"], "This document is already excluded. Include it again to change why.");
  auto [not_excluded, why] = call("POST", "/documents/" + ids["d.pdf"] + "/include?job_id=" + job_id);
  EXPECT_EQ(not_excluded, 409);
  EXPECT_EQ(why["detail"]["message"], "This document is not excluded.");
  // For an unknown document the detail is a plain string, not the object with reason, refusal and
  // message that a refusal carries.
  EXPECT_EQ(call("POST", "/documents/nope/include?job_id=" + job_id).second["detail"], "Document nope not found");
}

TEST_F(Exclusion, CopiesByIdenticalFileOrSameTextAndTheRecordOfEachAct) {
  // Byte-identical: no page needs to have been shown.
  Json b = exclude("b.pdf", {{"reason", "duplicate"}, {"duplicate_of", ids["a.pdf"]}}).second;
  EXPECT_EQ(b["exclusion_reason"], "duplicate");
  EXPECT_EQ(b["exclusion_duplicate_of"], ids["a.pdf"]);
  std::vector<db::ActionRecord> rows = acts("b.pdf");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action_type, "exclude_document");
  EXPECT_FALSE(rows[0].page_id);
  // The whole string is compared, keys in alphabetical order, so adding or renaming a field in the
  // record breaks this test. Zero pages displayed out of one shows that an identical file was
  // accepted unseen.
  EXPECT_EQ(rows[0].detail_json.value(),
            R"({"duplicate_of":")" + ids["a.pdf"] +
                R"(","evidence":{"copy_check":"identical_file","detection":"not_run","pages_displayed":0,)"
                R"("pages_total":1},"note_suppressed":false,"reason":"duplicate","suppression_justification":null})");

  // The kept copy cannot go while a duplicate names it.
  viewed("a.pdf");
  // a.pdf was marked seen first, so unseen pages cannot be the cause: it is refused because b.pdf
  // names it as the kept copy.
  auto [kept, answer] = exclude("a.pdf", {{"reason", "other"}, {"note", "x"}});
  EXPECT_EQ(answer["detail"]["refusal"], "kept_copy");
  EXPECT_EQ(answer["detail"]["message"],
            "This document is the copy kept for 1 excluded document (b.pdf). Include b.pdf again first; b.pdf can then "
            "be excluded for another reason.");
  Json preview = ok("GET", "/documents/" + ids["a.pdf"] + "/exclusion/preview?job_id=" + job_id +
                               "&duplicate_of=" + ids["notes.txt"]);
  EXPECT_EQ(preview["kept_for"], Json({{{"document_id", ids["b.pdf"]}, {"filename", "b.pdf"}}}));
  EXPECT_EQ(preview["copy_check"]["result"], "same_text") << "a converted copy: its stamps are not its text";
  EXPECT_EQ(preview["unviewed_page_numbers"], Json::array());
  // Naming the document as a copy of itself leaves copy_check out of the preview, where the
  // exclude request answers duplicate_of_invalid.
  EXPECT_FALSE(
      ok("GET", "/documents/" + ids["a.pdf"] + "/exclusion/preview?job_id=" + job_id + "&duplicate_of=" + ids["a.pdf"])
          .contains("copy_check"));

  // Same text, once every page was shown.
  viewed("notes.txt");
  // The other test has this same request refused with pages_not_viewed; marking the page seen is
  // the only difference.
  Json notes = exclude("notes.txt", {{"reason", "duplicate"}, {"duplicate_of", ids["a.pdf"]}}).second;
  EXPECT_EQ(notes["exclusion_reason"], "duplicate");
  EXPECT_NE(acts("notes.txt")[0].detail_json.value().find(R"("copy_check":"same_text")"), std::string::npos);

  // Including again appends a record and clears the view; the first act stays.
  Json back = ok("POST", "/documents/" + ids["b.pdf"] + "/include?job_id=" + job_id);
  EXPECT_TRUE(back["excluded_at"].is_null());
  EXPECT_TRUE(back["exclusion_duplicate_of"].is_null());
  rows = acts("b.pdf");
  // Two rows, oldest first: the exclusion remains at index 0, and the inclusion at index 1 records
  // the reason that was lifted.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action_type, "include_document");
  EXPECT_EQ(rows[1].detail_json.value(), R"({"reason":"duplicate"})");

  // A suppressed note keeps its justification in the Matter's record.
  viewed("d.pdf");
  Json d = exclude("d.pdf", {{"reason", "other"},
                             {"note", "  Sent to us by mistake  "},
                             {"note_suppressed", true},
                             {"suppression_justification", "Names the informant"}})
               .second;
  // The note is stored without its outer spaces, and the same trimmed text becomes the reason of
  // the audit record. The flag is sent as a boolean but comes back as the integer 1.
  EXPECT_EQ(d["exclusion_note"], "Sent to us by mistake");
  EXPECT_EQ(d["exclusion_note_suppressed"], 1);
  const db::ActionRecord act = acts("d.pdf").back();
  EXPECT_EQ(act.reason.value(), "Sent to us by mistake");
  EXPECT_EQ(Json::parse(act.detail_json.value())["suppression_justification"], "Names the informant");
  // Without a note there is nothing to suppress.
  viewed("c.pdf");
  Json c = exclude("c.pdf", {{"reason", "other"}, {"note", "Board papers"}, {"note_suppressed", false}}).second;
  EXPECT_EQ(c["exclusion_note_suppressed"], 0);
}

}  // namespace
}  // namespace velloran::api
