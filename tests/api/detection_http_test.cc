// Detection over real Matters through the API: the remembered choice,
// masking by stamps, excluded documents, recovery, page re-detection, clash
// notes, the subject's own address, and two Matters at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "fixtures/pdf_fixtures.h"
#include "services/detection_service.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// A letter page: a personal address, a role address and a mobile number.
fixtures::PageSpec letter(const std::string& who) {
  // The counts asserted in the tests below rest on this wording. Each letter page yields four
  // candidates: the greeted name, the personal address, the role address and the mobile. The role
  // address is among them with status "rejected", which means it is kept on the page and not
  // redacted. Changing a sentence here shifts the expected 4, 8, 16 and 24.
  fixtures::PageSpec p;
  p.text = {{72, 100, 12, "Dear " + who + ", please write to jo.smith@example.org or info@acme.co.uk today."},
            {72, 140, 12, "You can also call my mobile 07912 345678 after lunch."}};
  return p;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own served
// application and home folder. Presses and decisions go over HTTP, while m() and docs() reach into
// the same application's container to arrange states or read rows that the API answers do not
// show.
class Detection : public ::testing::Test {
 protected:
  // A Matter of `docs` two-page letters.
  std::string matter(int docs, const Json& policy = nullptr, const std::string& name = "case") {
    // The name is also the folder under the test's home, so two Matters in one test need different
    // names or they would share their letters.
    const fs::path folder = served.home.path() / name;
    for (int i = 0; i < docs; ++i) {
      fixtures::write_pdf(folder / ("letter" + std::to_string(i) + ".pdf"),
                          {{letter("Ann"), letter("Bob")}, "", "", ""});
    }
    Json body{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}};
    // Without a policy the key is left out altogether, so the job starts with no detection choice
    // from the caller. The recovery test without a recorded press depends on this.
    if (!policy.is_null()) body["detection_policy"] = policy;
    auto r = post("/api/v1/jobs", body);
    EXPECT_EQ(r.first, 200) << r.second.dump();
    return r.second["job_id"].get<std::string>();
  }
  std::pair<int, Json> post(const std::string& path, const Json& body = nullptr) {
    // A null body is sent as empty text, not as "null" or "{}". Pass Json::object() where a test
    // needs a JSON body that is present but empty, as the page re-detection test does.
    auto r = served.client().Post(path, served.auth(), body.is_null() ? "" : body.dump(), "application/json");
    EXPECT_TRUE(r);
    return {r->status, Json::parse(r->body)};
  }
  Json job(const std::string& id) {
    auto r = served.client().Get("/api/v1/jobs/" + id, served.auth());
    return Json::parse(r->body);
  }
  // The Matter's row once its run has ended.
  Json wait_for_run(const std::string& id) {
    Json row;
    // The lambda writes each polled row into the outer variable, so the row checked and returned
    // is the one that ended the wait. Call this only after a press has been answered: on a Matter
    // that is not detecting, the first poll would end the wait at once.
    testing::eventually([&] {
      row = job(id);
      return row["status"] != "detecting";
    });
    EXPECT_EQ(row["status"], "review");
    return row;
  }
  // Presses Detect and waits for the run to end.
  Json detect(const std::string& id, const Json& body = nullptr) {
    // A null body presses Detect without naming any detector, which leaves the run to the choice
    // already stored for the Matter.
    auto [status, answer] = post("/api/v1/jobs/" + id + "/start-detection", body);
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["status"], "detecting");
    return wait_for_run(id);
  }
  // Gives the Matter's own repositories. Tests that write through them commit on the same conn
  // before calling the API, so that the change is no longer held in an open transaction when the
  // server acts on it.
  services::MatterRepos& m(const std::string& id) { return served.app->container()->matter(id); }
  std::vector<db::DocumentRecord> docs(const std::string& id) { return m(id).documents.list_by_job(id); }
  // The choice lives on the job row in the shared container, not in the Matter's repositories.
  // value() throws when no choice is stored, so call this only for a Matter that has one.
  Json stored_policy(const std::string& id) {
    return Json::parse(served.app->container()->jobs().get(id)->detection_policy.value());
  }

  Served served;
};

TEST_F(Detection, APressIsMergedIntoTheStoredChoiceAndSignaturesFailWithoutAModel) {
  // The stored choice turns signatures on and the press below names only detect_pii. If the press
  // replaced the choice instead of being merged into it, signatures would drop out and the
  // documents would not fail as expected.
  const std::string id = matter(
      2,
      Json{{"detect_signatures", true}, {"detect_credentials", false}, {"email_domain_allowlist", {"Acme.example"}}});
  detect(id, Json{{"detect_pii", true}});
  Json stored = stored_policy(id);
  EXPECT_EQ(stored["detect_signatures"], true);
  EXPECT_EQ(stored["detect_pii"], true);
  EXPECT_EQ(stored["detect_credentials"], false);
  EXPECT_EQ(stored["email_domain_allowlist"], Json({"Acme.example"}));  // other keys survive
  // The failure falls on each document with its own file name in the message, while the run as a
  // whole still ends in "review", which detect() has already checked.
  for (const db::DocumentRecord& d : docs(id)) {
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(d.error_message.value(), "Signature detection failed: " + d.filename);
    EXPECT_EQ(d.failure_phase.value(), "detection");
  }
  // Failed documents count as dealt with, so progress reaches 2 of 2 even though neither was
  // detected.
  Json row = job(id);
  EXPECT_EQ(row["progress_current"], 2);
  EXPECT_EQ(row["progress_total"], 2);
}

TEST_F(Detection, RepeatedPressesSkipDoneDocumentsAndExcludedOnesAreLeftOut) {
  const std::string id = matter(3);
  // The third document is excluded before any press, so the run's total is 3 - 1 = 2 and the
  // document keeps the "indexed" status it had after import.
  const std::string excluded = docs(id)[2].document_id;
  m(id).documents.set_exclusion(excluded, "2026-12-16T10:00:00Z", "not_relevant", std::nullopt, false, std::nullopt);
  m(id).conn->commit();

  Json row = detect(id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", true}});
  EXPECT_EQ(row["progress_total"], 2);
  auto list = docs(id);
  EXPECT_EQ(list[2].status, "indexed");  // never detected
  ASSERT_EQ(list[0].status, "detected");
  EXPECT_TRUE(list[0].detected_pii_at.has_value());
  EXPECT_TRUE(list[0].detected_pro_pii_at.has_value());
  EXPECT_FALSE(list[0].detected_signatures_at.has_value());
  // Each page: the greeted name, personal address and mobile redacted, role address kept.
  auto candidates = m(id).candidates.list_by_document(list[0].document_id);
  // Two pages with four findings each make 8. The rejected role addresses are counted too, as they
  // are stored as candidates.
  ASSERT_EQ(candidates.size(), 8u);
  EXPECT_EQ(candidates[0].detector_version, "pii_1.0+credential_1.0");
  const int64_t count = row["candidate_count"].get<int64_t>();
  // Two detected documents with 8 candidates each; the excluded third adds none.
  EXPECT_EQ(count, 16);

  // A second press with the same detectors writes nothing new and still counts to 2 of 2.
  m(id).documents.update_status(list[1].document_id, db::DocumentStatus::kFailed, std::string("x"),
                                std::string("redaction"));
  m(id).conn->commit();
  // No body is sent, so the detectors come from the choice the first press stored. Equal counts
  // before and after show that no finding was inserted twice.
  row = detect(id);
  EXPECT_EQ(row["progress_current"], 2);
  EXPECT_EQ(row["candidate_count"], count);
  list = docs(id);
  EXPECT_EQ(list[0].status, "detected");
  EXPECT_EQ(list[1].status, "failed");  // left as it was
}

TEST_F(Detection, ADocumentNeverScannedIsNotCalledReviewedWhenItsPagesAreDone) {
  const std::string id = matter(1);
  const std::string doc = docs(id)[0].document_id;
  // Fetches each page and then confirms it clear. An ASSERT inside a lambda returns from the
  // lambda alone, which is why it must return nothing, and a failure there does not by itself stop
  // the test.
  auto done_every_page = [&] {
    for (const db::PageRecord& p : m(id).pages.list_by_document(doc)) {
      const std::string page_id = p.page_id;
      auto view = served.client().Get(
          "/api/v1/documents/" + doc + "/pages/" + std::to_string(p.page_number) + "?job_id=" + id, served.auth());
      ASSERT_TRUE(view);
      EXPECT_EQ(post("/api/v1/pages/" + page_id + "/confirm-clear?job_id=" + id).first, 200);
    }
  };
  // All pages are confirmed before any detector has run. Page confirmations alone must not move
  // the document on, or it would look finished without having been scanned.
  done_every_page();
  EXPECT_EQ(docs(id)[0].status, "indexed");  // still waiting to be scanned
  detect(id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  // The earlier confirmations do not carry the document past "detected" once the scan has taken
  // place.
  EXPECT_EQ(docs(id)[0].status, "detected");
}

TEST_F(Detection, RecoveryRunsOnlyTheMissingDetectorAndKeepsDecisions) {
  const std::string id = matter(1);
  detect(id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  const std::string doc = docs(id)[0].document_id;
  // Any box of the first run will do: the test needs one decision made by hand, so that it can see
  // whether recovery overwrites it.
  const std::string box = m(id).candidates.list_by_document(doc)[0].candidate_id;
  auto decided = post("/api/v1/review-actions", Json{{"action_type", "reject"}, {"candidate_id", box}, {"job_id", id}});
  ASSERT_EQ(decided.first, 200);
  // The last press included credentials; that run failed on this document.
  served.app->container()->jobs().update_detection_policy_json(
      id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", true}});
  // Only the status, message and phase are changed. The stamp left by the personal data run stays,
  // and comparing the stored choice (personal data and credentials) with that stamp leaves
  // credentials as the one detector still to run.
  m(id).documents.update_status(doc, db::DocumentStatus::kFailed, std::string("boom"), std::string("detection"));
  m(id).conn->commit();

  auto [status, answer] = post("/api/v1/documents/" + doc + "/retry-detection?job_id=" + id);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["ran_detectors"], Json({"credentials"}));
  EXPECT_EQ(answer["changed"], true);
  EXPECT_EQ(answer["status"], "detected");
  // Running personal data again could have replaced this box or reset it to the detector's
  // proposal. The rejection survives because that detector is not run a second time.
  EXPECT_EQ(m(id).candidates.get(box)->status, "rejected");
  EXPECT_TRUE(docs(id)[0].detected_credentials_at.has_value());
  // By now both chosen detectors have their stamps and the document is "detected", so a repeated
  // call finds nothing to do and says so.
  EXPECT_EQ(post("/api/v1/documents/" + doc + "/retry-detection?job_id=" + id).second["changed"], false);
}

TEST_F(Detection, RecoveryWithoutARecordedPressRunsPersonalDataAndCredentials) {
  const std::string id = matter(2);
  for (const db::DocumentRecord& d : docs(id)) {
    // The failures are written straight to the rows without any press, so there is neither a
    // stored choice nor a stamp to go by. The phase "detection" puts both documents under
    // detection_recovered and not redaction_recovered.
    m(id).documents.update_status(d.document_id, db::DocumentStatus::kFailed, std::string("boom"),
                                  std::string("detection"));
  }
  m(id).conn->commit();
  auto [status, answer] = post("/api/v1/jobs/" + id + "/recover-failed");
  ASSERT_EQ(status, 200) << answer.dump();
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces. The same holds for the bracketed vectors and sets in later checks.
  EXPECT_EQ(answer, (Json{{"failed_total", 2}, {"detection_recovered", 2}, {"redaction_recovered", 0}, {"errors", 0}}));
  for (const db::DocumentRecord& d : docs(id)) {
    EXPECT_EQ(d.status, "detected");
    EXPECT_TRUE(d.detected_pii_at.has_value());
    EXPECT_TRUE(d.detected_credentials_at.has_value());
    // Signatures are left out of the fallback, so recovery works here without a signature model.
    EXPECT_FALSE(d.detected_signatures_at.has_value());
  }
  EXPECT_EQ(job(id)["progress_current"], 2);
}

TEST_F(Detection, RedetectingAPageKeepsTouchedBoxesAndRecordsWhy) {
  const std::string id = matter(1);
  detect(id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", true}});
  const std::string doc = docs(id)[0].document_id;
  const std::string page = m(id).pages.get_by_number(doc, 1)->page_id;
  auto boxes = m(id).candidates.list_by_page(page);
  ASSERT_EQ(boxes.size(), 4u);
  // The role address is the one finding on the page proposed as "rejected", so its status is
  // enough to pick it out. The lambda is called on the spot to keep the id const, and an empty id
  // means no such box was found.
  const std::string org = [&] {
    for (const auto& b : boxes) {
      if (b.status == "rejected") return b.candidate_id;
    }
    return std::string();
  }();
  ASSERT_FALSE(org.empty());
  // The operator redacts the role address and draws a box; the page is asserted.
  post("/api/v1/review-actions", Json{{"action_type", "accept"}, {"candidate_id", org}, {"job_id", id}});
  post("/api/v1/review-actions", Json{{"action_type", "add_candidate"},
                                      {"page_id", page},
                                      {"x", 5},
                                      {"y", 5},
                                      {"width", 50},
                                      {"height", 50},
                                      {"job_id", id}});
  // The page is set to completed so that the later check for "in_progress" proves that
  // re-detection reopened it.
  m(id).pages.update_review_status(page, db::PageStatus::kCompleted);
  m(id).conn->commit();

  const std::string url = "/api/v1/pages/" + page + "/redetect?job_id=" + id;
  // An empty object names no detector. The call is refused with a message and does not fall back
  // to the stored choice, unlike a press of Detect on the whole Matter.
  EXPECT_EQ(post(url, Json::object()).second["detail"], "Select at least one detector to re-run");
  auto [status, summary] = post(url, Json{{"detect_pii", true}});
  ASSERT_EQ(status, 200) << summary.dump();
  // The three untouched findings were replaced by the same three; the
  // accepted role address is not inserted again, it gets a clash note instead.
  EXPECT_EQ(summary["candidate_count"], 3);
  // Three fresh findings, the accepted role address and the drawn box make 5.
  EXPECT_EQ(summary["total_candidates"], 5);
  auto kept = m(id).candidates.get(org);
  EXPECT_EQ(kept->status, "accepted");
  Json meta = Json::parse(kept->metadata_json.value());
  // The note sets the detector's proposal beside the operator's decision: the detector would keep
  // the address, the operator accepted it for redaction. The operator's status stands and the
  // disagreement is written into the box's metadata.
  EXPECT_EQ(meta["detector_clash"]["detector_proposed"], "keep");
  EXPECT_EQ(meta["detector_clash"]["their_status"], "accepted");
  EXPECT_EQ(std::string(db::status_name(m(id).pages.get(page)->review_status)), "in_progress");  // reopened
  EXPECT_EQ(m(id).reviews.list_by_page(page).back().reason.value(), "Re-detected page (pii); manual draws preserved.");

  summary = post(url, Json{{"detect_pii", true}, {"preserve_manual_draws", false}}).second;
  // The three findings and the accepted role address remain, 4 in all. Clearing manual draws
  // removes boxes the operator drew, not decisions made on boxes the detector found.
  EXPECT_EQ(summary["total_candidates"], 4);  // the drawn box is gone
  EXPECT_EQ(m(id).reviews.list_by_page(page).back().reason.value(), "Re-detected page (pii); manual draws cleared.");
}

TEST_F(Detection, TheSubjectsOwnAddressIsKept) {
  const std::string id = matter(1);
  served.app->container()->conn().execute("UPDATE jobs SET subject_emails_json = ? WHERE job_id = ?",
                                          {R"([" Jo.Smith@Example.org "])", id});
  served.app->container()->conn().commit();
  detect(id, Json{{"detect_pii", true}, {"detect_credentials", false}, {"detect_signatures", false}});
  for (const db::CandidateRecord& c : m(id).candidates.list_by_document(docs(id)[0].document_id)) {
    // Both addresses of the letter are expected as "rejected": the role address as usual, and the
    // personal one because it is the subject's own.
    if (c.category == "email") {
      EXPECT_EQ(c.status, "rejected") << c.label;
    }
  }
}

TEST_F(Detection, APersonNamedInOneDocumentIsFollowedIntoTheOthersBeforeAndAfterIt) {
  // Read in path order: a.pdf mentions her before b.pdf names her with a
  // cue; c.pdf after. d.pdf holds only her given name, e.pdf someone else.
  const fs::path folder = served.home.path() / "people";
  // Sets one line of text every 30 units. y is raised before use, so the first line stands at 130
  // and the second at 160.
  auto page = [](std::vector<std::string> lines) {
    fixtures::PageSpec p;
    double y = 100;
    for (std::string& l : lines) p.text.push_back({72, y += 30, 12, std::move(l)});
    return p;
  };
  fixtures::write_pdf(
      folder / "a.pdf",
      {{page({"Case note: A. Okafor phoned about the repair.", "Adaeze Okafor will call again on Monday."})},
       "",
       "",
       ""});
  fixtures::write_pdf(folder / "b.pdf",
                      {{page({"Dear Mrs Adaeze Okafor,", "Thank you for your letter."})}, "", "", ""});
  fixtures::write_pdf(folder / "c.pdf",
                      {{page({"Visit notes", "Adaeze Okafor was at home; Adaeze showed us the damp."})}, "", "", ""});
  fixtures::write_pdf(folder / "d.pdf", {{page({"Adaeze asked for a copy."})}, "", "", ""});
  fixtures::write_pdf(folder / "e.pdf", {{page({"Rebecca Okafor of the housing team replied."})}, "", "", ""});
  auto r = post("/api/v1/jobs",
                Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
  ASSERT_EQ(r.first, 200) << r.second.dump();
  const std::string id = r.second["job_id"].get<std::string>();
  // The job is polled until its row reads "created", so that Detect is not pressed while the
  // import is still under way.
  testing::eventually([&] { return job(id)["status"] == "created"; });
  detect(id, Json{{"detect_pii", true}, {"detect_credentials", false}, {"detect_signatures", false}});

  std::map<std::string, std::vector<std::string>> names;  // file: "status text (cue)", one per box
  for (const db::DocumentRecord& d : docs(id)) {
    for (const db::CandidateRecord& c : m(id).candidates.list_by_document(d.document_id)) {
      if (c.category != "person_name") continue;
      // A candidate may have no metadata, and metadata may have no cue. Both give an empty cue,
      // not an exception.
      const Json meta = Json::parse(c.metadata_json.value_or("{}"));
      names[d.filename].push_back(c.status + " " + c.label + " (" + meta.value("cue", std::string()) + ")");
    }
  }
  // Sorting makes the comparison independent of the order in which boxes are listed. "A. Okafor"
  // comes before "Adaeze Okafor" because a full stop sorts before a letter.
  for (auto& [file, found] : names) std::sort(found.begin(), found.end());
  using V = std::vector<std::string>;
  // a.pdf is read before the document that names her, yet its boxes cite b.pdf. A name found in a
  // later document must therefore also be applied to documents already read in the same run.
  EXPECT_EQ(names["a.pdf"], (V{"accepted A. Okafor (also named in b.pdf, page 1)",
                               "accepted Adaeze Okafor (also named in b.pdf, page 1)"}));
  EXPECT_EQ(names["b.pdf"], (V{"accepted Adaeze Okafor (after Mrs)"}));
  // The bare "Adaeze" is accepted here, where her full name stands in the same document. In d.pdf
  // the same word stands alone and is only proposed as "rejected".
  EXPECT_EQ(names["c.pdf"], (V{"accepted Adaeze (also named in b.pdf, page 1)",
                               "accepted Adaeze Okafor (also named in b.pdf, page 1)"}));
  // A given name alone, or another person of the same surname, is not her.
  EXPECT_EQ(names["d.pdf"], (V{"rejected Adaeze (listed given name)"}));
  EXPECT_EQ(names["e.pdf"], (V{"rejected Rebecca Okafor (listed given name)"}));

  // A document added later is read knowing whom the earlier runs named.
  fixtures::write_pdf(folder / "f.pdf", {{page({"Form signed by A. Okafor on 3 May."})}, "", "", ""});
  auto re = post("/api/v1/matters/" + id + "/reimport");
  ASSERT_EQ(re.first, 200) << re.second.dump();
  EXPECT_EQ(re.second["ok"], true);
  // Only f.pdf is new; the five files already in the Matter are not added a second time.
  EXPECT_EQ(re.second["added"], 1);
  EXPECT_EQ(re.second["needs_detection"], true);
  testing::eventually([&] { return job(id)["status"] != "indexing"; });
  // f.pdf holds just an initial and a surname, with no title before them. The expected cue again
  // points to b.pdf, which was scanned by the earlier run, so the names found then must outlast
  // that run.
  detect(id, Json{{"detect_pii", true}, {"detect_credentials", false}, {"detect_signatures", false}});
  std::vector<std::string> later;
  for (const db::DocumentRecord& d : docs(id)) {
    if (d.filename != "f.pdf") continue;
    for (const db::CandidateRecord& c : m(id).candidates.list_by_document(d.document_id)) {
      if (c.category != "person_name") continue;
      const Json meta = Json::parse(c.metadata_json.value_or("{}"));
      later.push_back(c.status + " " + c.label + " (" + meta.value("cue", std::string()) + ")");
    }
  }
  EXPECT_EQ(later, (V{"accepted A. Okafor (also named in b.pdf, page 1)"}));
}

TEST_F(Detection, StopEndsTheRunAfterItsDocumentAndDetectTakesUpTheRest) {
  // Scans, read by OCR: slow enough for Stop to arrive while the run is young.
  const fs::path folder = served.home.path() / "scans";
  for (int i = 0; i < 8; ++i) {
    fixtures::PageSpec page = letter("Ann");
    // Moving the text into the image leaves the page without a text layer, so the words can be had
    // only by OCR.
    page.image = page.text;
    page.text.clear();
    fixtures::write_pdf(folder / ("scan" + std::to_string(i) + ".pdf"), {{page}, "", "", ""});
  }
  const auto [created, answer] =
      post("/api/v1/jobs",
           Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
  ASSERT_EQ(created, 200) << answer.dump();
  const std::string id = answer["job_id"].get<std::string>();
  EXPECT_EQ(post("/api/v1/jobs/" + id + "/stop-detection").first, 409);  // nothing runs yet

  const Json press{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}};
  ASSERT_EQ(post("/api/v1/jobs/" + id + "/start-detection", press).first, 200);
  // The run takes its claim as it begins: ask until it hears.
  int stop = 0;
  // A stop sent before the run has taken its claim is refused, so it is repeated. The second
  // condition ends the loop if the run finishes first; stop then is not 200 and the next assertion
  // reports it.
  testing::eventually([&] {
    stop = post("/api/v1/jobs/" + id + "/stop-detection").first;
    return stop == 200 || job(id)["status"] != "detecting";
  });
  ASSERT_EQ(stop, 200);
  // A stopped run ends in "review" just like a complete one. What shows the difference is the
  // documents still marked "indexed".
  wait_for_run(id);
  int64_t unscanned = 0;
  for (const db::DocumentRecord& d : docs(id)) {
    // The comparison adds 1 for each document the run did not reach. At least one of the eight
    // must be left, or Stop had no effect.
    unscanned += d.status == "indexed";
    // The document being read when Stop came is finished, never left half-read.
    EXPECT_TRUE(d.status == "indexed" || d.status == "detected") << d.status;
  }
  EXPECT_GT(unscanned, 0) << "the run went on past Stop";

  detect(id, press);  // the next press takes up the documents never reached
  for (const db::DocumentRecord& d : docs(id)) EXPECT_EQ(d.status, "detected") << d.filename;
}

TEST_F(Detection, TwoMattersDetectedAtOnceBothFinish) {
  const std::string a = matter(3, nullptr, "a"), b = matter(3, nullptr, "b");
  const Json press{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", true}};
  // Both presses are answered before either run is waited for, so the second Matter is started
  // without waiting for the first to finish.
  ASSERT_EQ(post("/api/v1/jobs/" + a + "/start-detection", press).first, 200);
  ASSERT_EQ(post("/api/v1/jobs/" + b + "/start-detection", press).first, 200);
  for (const std::string& id : {a, b}) {
    // Three documents of two pages with four findings each: 3 x 2 x 4 = 24 for each Matter, so
    // neither run lost findings or wrote them into the other.
    EXPECT_EQ(wait_for_run(id)["candidate_count"], 24);
    for (const db::DocumentRecord& d : docs(id)) EXPECT_EQ(d.status, "detected");
  }
}

TEST_F(Detection, ARunReportsItsPlaceInsideALongDocument) {
  const fs::path folder = served.home.path() / "manual";
  // The document is made of 300 copies of one page, long enough for polling to catch the run at
  // several places.
  fixtures::write_pdf(folder / "manual.pdf", {std::vector<fixtures::PageSpec>(300, letter("Ann")), "", "", ""});
  auto created =
      post("/api/v1/jobs",
           Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
  ASSERT_EQ(created.first, 200);
  const std::string id = created.second["job_id"];
  // The press is posted directly because detect() would return only after the run had ended,
  // leaving nothing to watch.
  ASSERT_EQ(post("/api/v1/jobs/" + id + "/start-detection",
                 Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", true}})
                .first,
            200);
  // Watched from outside while it runs: the document, its detector and the
  // pages it has done, moving forward and never past the document's end.
  // The Matters list carries the same place for the row.
  std::vector<Json> seen, listed;
  Json row;
  // Finds this Matter's entry in the list of all jobs. If the row is missing the answer is a
  // string and not null, so a missing row cannot pass for a Matter with no work in hand.
  const auto listed_work = [&] {
    auto r = served.client().Get("/api/v1/jobs", served.auth());
    const Json list = Json::parse(r->body);
    for (const Json& j : list["jobs"]) {
      if (j["job_id"] == id) return j["current_work"];
    }
    return Json("not listed");
  };
  // The row and the list are fetched by two separate calls, and the run may move on or end between
  // them. Each is therefore recorded on its own and only when it is not null. The last row fetched
  // is the one checked afterwards.
  testing::eventually([&] {
    row = job(id);
    if (!row["current_work"].is_null()) seen.push_back(row["current_work"]);
    if (Json w = listed_work(); !w.is_null()) listed.push_back(w);
    return row["status"] != "detecting";
  });
  EXPECT_EQ(row["status"], "review");
  EXPECT_TRUE(row["current_work"].is_null());  // a finished run leaves nothing behind
  EXPECT_TRUE(listed_work().is_null());
  ASSERT_FALSE(listed.empty());
  for (const Json& w : listed) EXPECT_EQ(w.value("filename", ""), "manual.pdf") << w.dump();
  // Movement can be judged only from at least two sightings.
  ASSERT_GE(seen.size(), 2u);
  int last = -1;
  for (const Json& w : seen) {
    EXPECT_EQ(w["phase"], "detecting");
    EXPECT_EQ(w["filename"], "manual.pdf");
    EXPECT_EQ(w["pages"], 300);
    EXPECT_EQ(w["steps"], 2);
    // Joins detector and page into one running number, as each of the two detectors goes through
    // all 300 pages. Steps count from 1: step 1 with 40 pages done is 40, and step 2 with 40 done
    // is 300 + 40 = 340. Equal places are allowed because two polls may catch the same page.
    const int place = (w["step"].get<int>() - 1) * 300 + w["pages_done"].get<int>();
    EXPECT_GE(place, last) << w.dump();
    last = place;
  }
  EXPECT_GT(last, seen.front()["pages_done"].get<int>());  // it moved while watched
}

// A page too large to draw at the run's resolution is read, shown and
// burnt at a lower one, and the document and its page say so.
TEST_F(Detection, APageTooLargeToDrawIsDrawnLowerAndSaysSo) {
  const fs::path folder = served.home.path() / "poster";
  fixtures::PageSpec poster = letter("Ann");
  // 14,400 points are 200 inches a side. At 300 dpi that would be 60,000 pixels each way; at the
  // 61 dpi named in the note it is 12,200.
  poster.width = poster.height = 14400;
  fixtures::write_pdf(folder / "poster.pdf", {{poster}, "", "", ""});
  auto created =
      post("/api/v1/jobs",
           Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
  ASSERT_EQ(created.first, 200);
  const std::string id = created.second["job_id"];
  detect(id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  const db::DocumentRecord doc = docs(id).at(0);
  EXPECT_EQ(doc.status, "detected");
  const std::string note =
      "Page 1 is too large to draw at 300 dpi: it is shown, read and redacted at 61 dpi, so small print may be hard "
      "to read.";
  const Json warnings = Json::parse(doc.conversion_warnings_json.value());
  ASSERT_EQ(warnings.size(), 1u) << warnings.dump();
  EXPECT_EQ(warnings[0]["message"], note);
  // both addresses, the mobile and the greeted name, read from the text layer
  EXPECT_EQ(m(id).candidates.count_by_job(id), 4);

  // Detected again: the document still says it once.
  detect(id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", true}});
  EXPECT_EQ(Json::parse(docs(id).at(0).conversion_warnings_json.value()).size(), 1u);

  // Drawing and storing a 12,200-pixel-square page takes seconds (many more
  // under the sanitizers): the call waits as long as a long one may.
  const auto [view_status, page] = served.call("GET", "/documents/" + doc.document_id + "/pages/1?job_id=" + id);
  ASSERT_EQ(view_status, 200) << page.dump();
  // The width is still given on the 300 dpi scale, 14,400 / 72 x 300 = 60,000, although the
  // picture is drawn at 61 dpi. Box positions are in 300 dpi pixels too, so the two fit together
  // without regard to the drawing resolution.
  EXPECT_EQ(page["render_width_px"], 60000);
  EXPECT_EQ(page["render_note"],
            "This page is too large to draw at 300 dpi: it is shown and redacted at 61 dpi, so small print may be "
            "hard to read.");
  httplib::Client quick = served.client();
  // One second is far less than drawing the large page may take, so a server still tied up by it
  // would miss this limit.
  quick.set_read_timeout(1, 0);
  auto health = quick.Get("/api/v1/health", served.auth());
  ASSERT_TRUE(health) << "the server stopped answering";
  EXPECT_EQ(health->status, 200);
}

TEST_F(Detection, PressRefusals) {
  EXPECT_EQ(post("/api/v1/jobs/nope/start-detection").second["detail"], "Job nope not found");
  const std::string id = matter(1);
  // The job exists but the document id is not one of its own, so the press is refused with 404 and
  // does not start a run on the rest.
  auto [status, answer] = post("/api/v1/jobs/" + id + "/start-detection", Json{{"document_id", "zzz"}});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer["detail"], "Document zzz not in job " + id);
  // A default-made policy has signatures and credentials on and personal data off, as the parts of
  // the version string show. This differs from the fallback used by recovery, which runs personal
  // data and credentials.
  EXPECT_EQ(services::detector_version(engine::DetectionPolicy{}), "sig_onnx_1.0@t0.55+credential_1.0");
}

}  // namespace
}  // namespace velloran::api

namespace velloran::api {
namespace {

// A page whose values the reader sees only in form fields and annotations:
// a text field with its own appearance, one whose appearance the reader
// must make from its value, and a comment written on the page.
void write_form(const fs::path& path) {
  const std::string helvetica = "<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Encoding/WinAnsiEncoding>>";
  const std::string appearance = "/Tx BMC BT /Helv 11 Tf 2 6 Td (ann.field@example.org) Tj ET EMC";
  const std::string comment = "BT /Helv 11 Tf 2 6 Td (call 07912 345678) Tj ET";
  const std::string page_text = "BT /F1 12 Tf 72 780 Td (Application form) Tj ET";
  // The objects refer to each other by their place in this list, counted from 1: catalog, page
  // tree, page, first field, its appearance, second field, comment, page text, comment appearance.
  // Inserting or moving an entry means renumbering each "n 0 R". The stream lengths are taken from
  // the strings, so their text can be changed freely.
  fixtures::write_raw_pdf(
      path, {"<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[4 0 R 6 0 R]/NeedAppearances true/DA(/Helv 11 Tf 0 g)"
             "/DR<</Font<</Helv " +
                 helvetica + ">>>>>>>>",
             "<</Type/Pages/Kids[3 0 R]/Count 1>>",
             "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 8 0 R/Annots[4 0 R 6 0 R 7 0 R]"
             "/Resources<</Font<</F1 " +
                 helvetica + ">>>>>>",
             "<</Type/Annot/Subtype/Widget/FT/Tx/T(email)/V(ann.field@example.org)/Rect[72 700 372 720]/F 4/P 3 0 R"
             "/AP<</N 5 0 R>>>>",
             "<</Type/XObject/Subtype/Form/BBox[0 0 300 20]/Resources<</Font<</Helv " + helvetica + ">>>>/Length " +
                 std::to_string(appearance.size()) + ">>stream\n" + appearance + "\nendstream",
             "<</Type/Annot/Subtype/Widget/FT/Tx/T(second)/V(bob.value@example.org)/DA(/Helv 11 Tf 0 g)"
             "/Rect[72 650 372 670]/F 4/P 3 0 R>>",
             "<</Type/Annot/Subtype/FreeText/Rect[72 600 372 620]/F 4/P 3 0 R/Contents(call 07912 345678)"
             "/DA(/Helv 11 Tf 0 g)/AP<</N 9 0 R>>>>",
             "<</Length " + std::to_string(page_text.size()) + ">>stream\n" + page_text + "\nendstream",
             "<</Type/XObject/Subtype/Form/BBox[0 0 300 20]/Resources<</Font<</Helv " + helvetica + ">>>>/Length " +
                 std::to_string(comment.size()) + ">>stream\n" + comment + "\nendstream"});
}

TEST_F(Detection, ValuesInFormFieldsAndCommentsAreReadLikeThePagesOwnText) {
  const fs::path folder = served.home.path() / "form";
  write_form(folder / "form.pdf");
  auto created =
      post("/api/v1/jobs",
           Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
  ASSERT_EQ(created.first, 200) << created.second.dump();
  const std::string id = created.second["job_id"];
  // The page's own text is just "Application form", so whatever is found must come from the fields
  // or the comment.
  detect(id, Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  std::multiset<std::string> found;
  for (const db::CandidateRecord& c : m(id).candidates.list_by_document(docs(id).at(0).document_id)) {
    // Dividing by 100 sorts the boxes into bands, so small differences in glyph height do not
    // matter. The first field's top edge is 842 - 720 = 122 points down, which is 122 x 300 / 72 =
    // 508 pixels, band 5. The others start at about 717 and 925, bands 7 and 9. A multiset also
    // shows a value that was found twice.
    found.insert(c.category + " at y " + std::to_string(c.bbox_y / 100));
  }
  // Boxes in 300-dpi pixels from the top: the fields at 122 and 172 points
  // down, the comment at 222.
  EXPECT_EQ(found, (std::multiset<std::string>{"email at y 5", "email at y 7", "phone at y 9"}));
}

}  // namespace
}  // namespace velloran::api
