// Matters from folders through the API: one-call and background creation,
// the refusals before any row exists, and the Matter list.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// Makes Matters from a folder over the HTTP API and checks the answers, the stored rows and the
// Matter list. The fixture's folder holds two PDFs to import with three pages between them, two
// hidden PDFs and two files of other kinds, and many of the expected counts follow from that mix.
// request builds the body for this folder, and tests change single fields of it. With
// run_in_background false the answer comes after the import; with true it comes at once as
// "indexing", and the test polls until that status has passed.
Json post_job(Served& s, const Json& body, int expect_status = 200) {
  auto r = s.client().Post("/api/v1/jobs", s.auth(), body.dump(), "application/json");
  EXPECT_TRUE(r);
  EXPECT_EQ(r->status, expect_status) << r->body;
  return Json::parse(r->body);
}

// Wants the full path from /api/v1 on, while served.ok and served.call are given paths without it.
// The status is not checked, so a caller that expects a refusal must look at it another way.
Json get(Served& s, const std::string& path) {
  auto r = s.client().Get(path, s.auth());
  EXPECT_TRUE(r);
  return Json::parse(r->body);
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = served.home.path() / "case";
    fixtures::write_simple_pdf(folder / "a.pdf", 2);
    // A subfolder and an upper-case extension: both must be taken in for the count of two
    // documents to hold.
    fixtures::write_simple_pdf(folder / "sub" / "b.PDF", 1);
    fixtures::write_simple_pdf(folder / "._a.pdf", 1);            // never indexed
    fixtures::write_simple_pdf(folder / ".hidden" / "c.pdf", 1);  // never entered
    // This and archive.zip are the two files reported as left out; the hidden ones are not
    // reported at all.
    testing::write_file(folder / "notes.xyz", "x");
    testing::write_file(folder / "archive.zip", "x");
  }
  // background chooses the path: false imports before the answer, true leaves the import running
  // after it.
  Json request(bool background) {
    return Json{{"job_type", "redaction"},
                {"source_mode", "local_folder"},
                {"source_path", folder.string()},
                {"matter_name", "Smith SAR"},
                {"run_in_background", background}};
  }
  Served served;
  fs::path folder;
};

TEST_F(Jobs, OneCallCreationImportsTheFolder) {
  Json result = post_job(served, request(false));
  EXPECT_EQ(result["status"], "created");
  EXPECT_EQ(result["document_count"], 2);
  // Two pages from a.pdf and one from b.PDF.
  EXPECT_EQ(result["page_count"], 3);
  // Progress is back at zero once the import is over, on this path as on the background one.
  EXPECT_EQ(result["progress_total"], 0);
  EXPECT_EQ(result["matter_name"], "Smith SAR");
  ASSERT_EQ(result["excluded_files"].size(), 2u);
  // The list goes by name, so archive.zip comes before notes.xyz although it was written later.
  EXPECT_EQ(result["excluded_files"][0]["filename"], "archive.zip");
  EXPECT_EQ(result["excluded_files"][0]["kind"], "unsupported");
  EXPECT_EQ(result["conversion_summary"]["unsupported"], Json({"archive.zip", "notes.xyz"}));

  auto container = served.app->container();
  auto& m = container->matter(result["job_id"].get<std::string>());
  auto docs = m.documents.list_by_job(result["job_id"].get<std::string>());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].filename, "a.pdf");
  // A PDF is used where it lies, so the row points into the operator's own folder.
  EXPECT_EQ(docs[0].source_path, (folder / "a.pdf").string());
  EXPECT_EQ(m.pages.list_by_document(docs[0].document_id).size(), 2u);
  // Right after import the width is recorded as 0.
  EXPECT_EQ(m.pages.list_by_document(docs[0].document_id)[0].render_width_px.value(), 0);
}

TEST_F(Jobs, TheDayARequestWasReceivedIsKeptAndTheListSaysHowFarReviewStands) {
  // 2023 is no leap year, April has 30 days, the third is not in year-month-day form, and there is
  // no month 13.
  for (const char* bad : {"2023-02-29", "2024-04-31", "3 March 2024", "2024-13-01"}) {
    Json body = request(false);
    body["received_date"] = bad;
    const Json refused = post_job(served, body, 422);
    EXPECT_EQ(refused["detail"][0]["loc"], Json({"body", "received_date"})) << bad;
  }
  Json body = request(false);
  // 2024 is a leap year, so the day refused above for 2023 is accepted here.
  body["received_date"] = "2024-02-29";
  const std::string id = post_job(served, body)["job_id"].get<std::string>();
  EXPECT_EQ(get(served, "/api/v1/jobs/" + id)["received_date"], "2024-02-29");

  // One page of three done: the list says so.
  auto& m = served.app->container()->matter(id);
  const std::string doc = m.documents.list_by_job(id).at(0).document_id;
  m.pages.update_review_status(m.pages.list_by_document(doc).at(0).page_id, db::PageStatus::kCompleted);
  // The status was set through the repository and not the API, so the test must commit it itself;
  // another connection would not see it otherwise.
  m.conn->commit();
  const Json listed = get(served, "/api/v1/jobs")["jobs"][0];
  EXPECT_EQ(listed["pages_done"], 1);
  // All three pages of the Matter, a.pdf's two and b.PDF's one, not just those of the document
  // touched.
  EXPECT_EQ(listed["pages_in_review"], 3);
}

TEST_F(Jobs, ARepairedFileComesInWithAWarningNamingThePagesItLost) {
  // Two pages in the page tree; the file ends before the second page's object.
  testing::write_file(folder / "cut.pdf",
                      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                      "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 200 200] >>\nendobj\n"
                      "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n");
  // The page tree names objects 3 and 4 and counts two pages, but object 4 is not in the file. The
  // count of 2 is kept and page 2 is the one reported as lost.
  Json result = post_job(served, request(false));
  const std::string job_id = result["job_id"].get<std::string>();
  const Json documents = get(served, "/api/v1/jobs/" + job_id + "/documents")["documents"];
  Json cut;
  // Found by name, so the test does not depend on where cut.pdf stands in the list.
  for (const Json& d : documents) {
    if (d["filename"] == "cut.pdf") cut = d;
  }
  ASSERT_FALSE(cut.is_null()) << documents.dump();
  EXPECT_EQ(cut["page_count"], 2);
  // The field is a string that itself holds JSON, so it has to be parsed a second time.
  EXPECT_EQ(Json::parse(cut["conversion_warnings_json"].get<std::string>()),
            Json::array({{{"message",
                           "This file was damaged and has been repaired, but page 2 could not be read and shows blank. "
                           "Ask for a complete copy of the file."},
                          {"severity", "action_required"}}}));
}

TEST_F(Jobs, BackgroundCreationAnswersAtOnceAndFinishesAfterwards) {
  Json row = post_job(served, request(true));
  EXPECT_EQ(row["status"], "indexing");
  EXPECT_EQ(row["progress_current"], 0);
  EXPECT_EQ(row["progress_total"], 2);  // the PDFs; nothing here converts
  const std::string id = row["job_id"];
  Json job;
  // The import runs on after the answer, so the final counts can be read only once the status has
  // changed.
  testing::eventually([&] {
    job = get(served, "/api/v1/jobs/" + id);
    return job["status"] != "indexing";
  });
  EXPECT_EQ(job["status"], "created");
  EXPECT_EQ(job["document_count"], 2);
  // The total was 2 during the run and is cleared when it ends.
  EXPECT_EQ(job["progress_total"], 0);
  EXPECT_EQ(job["excluded_files"].size(), 2u);
  EXPECT_EQ(job["conversion_summary"]["converted"], 0);  // kept from the background run
}

TEST_F(Jobs, DetectionAskedForAtCreationRunsOnBothPaths) {
  for (bool background : {false, true}) {
    Json body = request(background);
    body["detect_after_creation"] = {{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}};
    Json row = post_job(served, body);
    // One call imports before it answers, and the run follows the answer.
    EXPECT_EQ(row["status"], background ? "indexing" : "detecting");
    const std::string id = row["job_id"];
    Json job;
    testing::eventually([&] {
      job = get(served, "/api/v1/jobs/" + id);
      // Waits for "review" itself and not for the first change, because the background path passes
      // through other states on its way from "indexing".
      return job["status"] == "review";
    });
    EXPECT_EQ(job["document_count"], 2) << background;
    // get copies the documents into a vector that lives as long as the loop. Looping over the
    // [\"documents\"] reference directly would leave it pointing into an answer already destroyed.
    for (const Json& d : get(served, "/api/v1/jobs/" + id + "/documents")["documents"].get<std::vector<Json>>()) {
      EXPECT_EQ(d["status"], "detected") << d["filename"];
      EXPECT_FALSE(d["detected_pii_at"].is_null());
      // Signatures were switched off, so their time stays null while the one for PII is set.
      EXPECT_TRUE(d["detected_signatures_at"].is_null());
    }
  }
  Json none = request(false);
  none["detect_after_creation"] = {{"detect_pii", false}};
  EXPECT_EQ(post_job(served, none)["status"], "created");  // nothing asked for: no run
}

TEST_F(Jobs, AKindOfJobWeDoNotKnowIsRefused) {
  Json body = request(true);
  body["job_type"] = "backup";
  auto r = served.client().Post("/api/v1/jobs", served.auth(), body.dump(), "application/json");
  ASSERT_EQ(r->status, 422);
  EXPECT_EQ(Json::parse(r->body)["detail"][0]["loc"], Json::array({"body", "job_type"}));
  // The exact body shows that the refusal left no Matter behind, even though the request asked for
  // a background run.
  EXPECT_EQ(served.client().Get("/api/v1/jobs", served.auth())->body, R"({"jobs":[],"total":0})");
}

TEST_F(Jobs, ASourceThatIsNotAFolderIsRefusedOnBothPaths) {
  testing::write_file(served.home.path() / "letter.pdf", "a file");
  // "case" is also the name of the fixture's folder, but a relative path is refused for its form.
  // The other two are full paths, one to nothing and one to a file.
  const std::pair<std::string, std::string> cases[] = {
      {"case", "Give the folder's full path, for example /home/you/Documents/Request 2024-031."},
      {(served.home.path() / "nowhere").string(), "That folder could not be found. Check the path and try again."},
      {(served.home.path() / "letter.pdf").string(),
       "That is a file, not a folder. Choose the folder that holds the documents."},
  };
  for (const auto& [path, sentence] : cases) {
    // A background request must be refused in its answer too, not accepted and then left as a
    // failed Matter.
    for (bool background : {true, false}) {
      Json body = request(background);
      body["source_path"] = path;
      auto r = served.client().Post("/api/v1/jobs", served.auth(), body.dump(), "application/json");
      ASSERT_EQ(r->status, 400) << path << " " << background;
      EXPECT_EQ(Json::parse(r->body)["detail"], sentence) << path << " " << background;
    }
  }
  EXPECT_EQ(served.client().Get("/api/v1/jobs", served.auth())->body, R"({"jobs":[],"total":0})");
}

TEST_F(Jobs, NothingImportableIsRefusedBeforeAnyRowExists) {
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string message;
  } cases[] = {
      {[](const fs::path& f) { testing::write_file(f / ".secret.pdf", "x"); },
       "No PDF files were found in that folder."},
      {[](const fs::path& f) {
         // Two files of kinds that cannot be imported, which the message counts as "2 other
         // file(s)".
         testing::write_file(f / "a.xyz", "x");
         testing::write_file(f / "b.mp3", "x");
       },
       "No PDFs were found in that folder, and none of its 2 other file(s) is a format Velloran can import."},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a folder of its own, empty0 and empty1, so files from one cannot
    // affect the next.
    fs::path f = served.home.path() / ("empty" + std::to_string(n++));
    fs::create_directories(f);
    c.make(f);
    Json body = request(true);
    body["source_path"] = f.string();
    EXPECT_EQ(post_job(served, body, 400)["detail"], c.message);
  }
  Json missing = request(true);
  missing["source_path"] = (served.home.path() / "nowhere").string();
  EXPECT_EQ(post_job(served, missing, 400)["detail"], "That folder could not be found. Check the path and try again.");
  EXPECT_EQ(get(served, "/api/v1/jobs")["total"], 0);
}

TEST_F(Jobs, AFolderOfUnreadablePdfsFailsInTheBackgroundAndCompletesInOneCall) {
  fs::path f = served.home.path() / "broken";
  // Named as a PDF but holding plain text: it is found, so the request is accepted, and it fails
  // only when it is read.
  testing::write_file(f / "fake.pdf", "not really");
  Json body = request(false);
  body["source_path"] = f.string();
  Json one_call = post_job(served, body);
  // In one call the Matter ends as "completed" with no_documents set, since the reason can be
  // given in the answer itself.
  EXPECT_EQ(one_call["status"], "completed");
  EXPECT_EQ(one_call["no_documents"], true);
  const std::string reason = one_call["no_documents_reason"];
  EXPECT_EQ(reason.rfind("Found 1 PDF file(s) in that folder, but none could be read.", 0), 0u);

  body["run_in_background"] = true;
  const std::string id = post_job(served, body)["job_id"];
  Json job;
  testing::eventually([&] {
    job = get(served, "/api/v1/jobs/" + id);
    return job["status"] != "indexing";
  });
  // The same folder fails here, because the answer has long been sent and the row must carry the
  // reason, word for word the same.
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error_message"], reason);
}

TEST_F(Jobs, ListingRenamingAndArchiving) {
  const std::string first = post_job(served, request(false))["job_id"];
  // The same folder may be used again; this makes a second Matter.
  post_job(served, request(false));
  Json page = get(served, "/api/v1/jobs?limit=1");
  EXPECT_EQ(page["jobs"].size(), 1u);
  // The total counts both Matters although the limit let only one row through.
  EXPECT_EQ(page["total"], 2);

  auto renamed =
      served.client().Patch("/api/v1/jobs/" + first, served.auth(), R"({"matter_name": ""})", "application/json");
  // An empty name is kept as given and not replaced by the old one.
  EXPECT_EQ(Json::parse(renamed->body)["matter_name"], "");
  auto archived = served.client().Patch("/api/v1/jobs/" + first + "/archive", served.auth(), R"({"archived": true})",
                                        "application/json");
  EXPECT_EQ(archived->body, R"({"status":"ok","archived":true})");
  // Archived Matters are left out of the plain list and appear only when asked for.
  EXPECT_EQ(get(served, "/api/v1/jobs")["total"], 1);
  EXPECT_EQ(get(served, "/api/v1/jobs?archived=true")["jobs"][0]["job_id"], first);

  auto missing = served.client().Get("/api/v1/jobs/nope", served.auth());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["detail"], "Job nope not found");
  EXPECT_EQ(served.client()
                .Patch("/api/v1/jobs/nope/archive", served.auth(), R"({"archived": true})", "application/json")
                ->status,
            404);
}

TEST_F(Jobs, DocumentsPagesAndCancellingThroughTheApi) {
  const std::string id = post_job(served, request(false))["job_id"];
  Json docs = get(served, "/api/v1/jobs/" + id + "/documents")["documents"];
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["pages_completed"], 0);
  EXPECT_EQ(docs[0]["source_missing"], false);
  const std::string doc = docs[0]["document_id"];
  EXPECT_EQ(get(served, "/api/v1/documents/" + doc + "?job_id=" + id)["filename"], "a.pdf");
  Json pages = get(served, "/api/v1/documents/" + doc + "/pages?job_id=" + id)["pages"];
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1]["edited_since_redaction"], false);
  // Without job_id the call is refused as incomplete, before any document is looked up.
  EXPECT_EQ(served.client().Get("/api/v1/documents/" + doc + "/pages", served.auth())->status, 422);
  auto missing = served.client().Get("/api/v1/documents/nope?job_id=" + id, served.auth());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["detail"], "Document nope not found");

  auto cancelled = served.client().Post("/api/v1/jobs/" + id + "/cancel", served.auth(), "", "application/json");
  EXPECT_EQ(Json::parse(cancelled->body)["status"], "cancelled");
  auto again = served.client().Post("/api/v1/jobs/" + id + "/cancel", served.auth(), "", "application/json");
  // A second cancel is refused with 404 as well, but the detail tells it apart from an unknown
  // job.
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(Json::parse(again->body)["detail"], "Job " + id + " is already cancelled");
}

TEST_F(Jobs, TheFilesLeftOutAreWrittenToTheMattersFolder) {
  const std::string id = post_job(served, request(false))["job_id"];
  const Json written = served.ok("POST", "/matters/" + id + "/excluded-files/export", Json::object());
  EXPECT_EQ(written["written"], true);
  // archive.zip and notes.xyz; the hidden files do not count.
  EXPECT_EQ(written["count"], 2);
  EXPECT_EQ(written["truncated"], false);
  EXPECT_EQ(written["total"], 2);
  EXPECT_TRUE(fs::exists(written["path"].get<std::string>())) << written.dump();

  // A folder beside the fixture's, holding one PDF only, so that nothing can be left out.
  fs::path clean = served.home.path() / "clean";
  fixtures::write_simple_pdf(clean / "one.pdf", 1);
  Json body = request(false);
  body["source_path"] = clean.string();
  const std::string clean_id = post_job(served, body)["job_id"];
  // Having nothing to write is an ordinary answer with a reason, not an error.
  EXPECT_EQ(served.ok("POST", "/matters/" + clean_id + "/excluded-files/export", Json::object()),
            (Json{{"written", false}, {"reason", "nothing was left out"}, {"count", 0}}));
}

TEST_F(Jobs, AWindowOfTheDocumentsListHoldsTheSameRowsAsTheWholeList) {
  fixtures::write_simple_pdf(folder / "c.pdf", 3);
  const std::string id = post_job(served, request(false))["job_id"];
  const std::string list = "/jobs/" + id + "/documents";
  // c.pdf is the third row, after a.pdf and b.PDF.
  const Json c = served.ok("GET", list)["documents"][2];
  ASSERT_EQ(c["filename"], "c.pdf");
  // Pages 3 and 1 of c.pdf made done, out of order.
  for (const char* n : {"3", "1"}) {
    const Json page =
        served.ok("GET", "/documents/" + c["document_id"].get<std::string>() + "/pages/" + n + "?job_id=" + id);
    // The page id is fetched first because a page is confirmed by its id and not by its number.
    served.ok("POST", "/pages/" + page["page_id"].get<std::string>() + "/confirm-clear?job_id=" + id);
  }
  const Json whole = served.ok("GET", list)["documents"];
  ASSERT_EQ(whole.size(), 3u);
  // In page order, although page 3 was done before page 1.
  EXPECT_EQ(whole[2]["done_page_numbers"], Json::array({1, 3}));

  struct Case {
    std::string query;
    // from and count mark the slice of the whole list to expect; offset and limit below are the
    // values the answer should report.
    size_t from, count;
    int64_t offset, limit;
  };
  // A missing offset counts as 0 and a missing limit as 1000. From offset 1 a limit of 5 finds
  // only two rows, and offset 9 lies past the end, which gives an empty list with the total still
  // 3.
  for (const Case& k : {Case{"?limit=2", 0, 2, 0, 2}, Case{"?offset=1&limit=5", 1, 2, 1, 5},
                        Case{"?offset=2", 2, 1, 2, 1000}, Case{"?offset=9&limit=1", 3, 0, 9, 1}}) {
    const Json window = served.ok("GET", list + k.query);
    EXPECT_EQ(window["total"], 3) << k.query;
    EXPECT_EQ(window["offset"], k.offset) << k.query;
    EXPECT_EQ(window["limit"], k.limit) << k.query;
    ASSERT_EQ(window["documents"].size(), k.count) << k.query;
    // Comparing the text of whole rows also covers done_page_numbers, so a window cannot lose or
    // mix up details of its documents.
    for (size_t i = 0; i < k.count; ++i) EXPECT_EQ(window["documents"][i].dump(), whole[k.from + i].dump()) << k.query;
  }
  // The limit must be at least 1, 1001 is one above the default, an offset may not be negative,
  // and words are no numbers.
  for (const char* bad : {"?limit=0", "?limit=1001", "?offset=-1", "?limit=two"}) {
    EXPECT_EQ(served.call("GET", list + bad).first, 422) << bad;
  }
}

}  // namespace
}  // namespace velloran::api
