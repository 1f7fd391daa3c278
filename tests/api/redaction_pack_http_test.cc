// Redact and the disclosure pack through the API on real Matters: the whole
// path from a folder to a pack verified from outside the program (digests,
// an independent hash-chain checker, pdftotext over every redacted page, no
// path of this machine), then the run's plan, failures and delivered set,
// and the pack's refusals, naming and records.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "app/verify_command.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/subprocess.h"
#include "detector/text_layer.h"
#include "engine_types/errors.h"
#include "export/pack_zip.h"
#include "fixtures/compound_fixtures.h"
#include "fixtures/office_fixtures.h"
#include "fixtures/pdf_fixtures.h"
#include "services/disclosure_pack.h"
#include "services/job_service.h"
#include "services/redaction_service.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

const char* kEmail = "jo.smith@example.org";

// A letter page holding a personal address and a mobile number.
fixtures::PageSpec letter_page() {
  // Both lines start at x 72, the address at y 100 and the mobile at y 140; a test that covers one
  // line and expects the other to stay legible relies on that gap.
  fixtures::PageSpec p;
  p.text = {{72, 100, 12, std::string("Please write to ") + kEmail + " about the claim."},
            {72, 140, 12, "Or call my mobile 07912 345678 after lunch."}};
  return p;
}

fixtures::PageSpec plain_page(const std::string& line) {
  fixtures::PageSpec p;
  p.text = {{72, 100, 12, line}};
  return p;
}

// Runs a tool from outside the program and returns what it printed. The exit code is checked
// without ending the test, so the output comes back after a failure too. Arguments go as a list,
// which keeps paths with spaces, such as the folder named to send, in one piece.
std::string run_text(const std::vector<std::string>& argv) {
  ProcessResult r = run_process(argv, "", std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

class Redaction : public ::testing::Test {
 protected:
  services::ServiceContainer& c() { return *served.app->container(); }
  // Looks the Matter up by job_id on each call, so it can be used once create_matter or the test
  // itself has set job_id.
  services::MatterRepos& m() { return c().matter(job_id); }

  // A Matter from a folder of documents (name → pages), without detection.
  void matter(const std::vector<std::pair<std::string, std::vector<fixtures::PageSpec>>>& files,
              const std::string& name = "Smith SAR") {
    for (const auto& [file, pages] : files) fixtures::write_pdf(folder / file, {pages, "", "", ""});
    create_matter(name);
  }
  // A Matter from the files already in `folder`.
  void create_matter(const std::string& name = "Smith SAR") {
    auto [status, answer] = call("POST", "/jobs",
                                 Json{{"job_type", "redaction"},
                                      {"source_mode", "local_folder"},
                                      {"source_path", folder.string()},
                                      {"matter_name", name}});
    ASSERT_EQ(status, 200) << answer.dump();
    job_id = answer["job_id"].get<std::string>();
    for (const db::DocumentRecord& d : m().documents.list_by_job(job_id)) ids[d.filename] = d.document_id;
  }

  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return served.call(method, path, body);
  }
  Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto [status, answer] = call(method, path, body);
    // Not fatal: the answer is returned whatever the status, so a later line that reads a key from
    // it may fail as a follow-on.
    EXPECT_EQ(status, 200) << path << ": " << answer.dump();
    return answer;
  }
  // Documents, pages and outputs are addressed by their own ids, so these routes are given the
  // Matter as a query.
  std::string q() const { return "?job_id=" + job_id; }

  Json job() { return ok("GET", "/jobs/" + job_id); }
  // Polls until the status is anything other than busy. A failed run ends the wait as well, so
  // callers check the status of the row they get back.
  Json wait_while(const std::string& busy) {
    Json row;
    testing::eventually([&] {
      row = job();
      return row["status"] != busy;
    });
    return row;
  }

  // A box the operator drew and decided to redact.
  void accepted_box(const std::string& document_id, int page, engine::CandidateCategory category) {
    engine::Candidate box;
    box.bbox = {200, 250, 900, 90, page};
    box.category = category;
    box.method = engine::DetectorMethod::kManual;
    box.status = engine::CandidateStatus::kAccepted;
    box.should_redact = true;
    box.confidence = 1.0;
    const std::string page_id = m().pages.get_by_number(document_id, page)->page_id;
    m().candidates.create(box, document_id, page_id);
  }
  // Every page of the document done and the document reviewed, written directly.
  void reviewed(const std::string& document_id) {
    for (const db::PageRecord& p : m().pages.list_by_document(document_id)) {
      m().pages.update_review_status(p.page_id, db::PageStatus::kCompleted);
    }
    m().documents.update_status(document_id, db::DocumentStatus::kReviewed);
  }
  void redact_now(const std::string& document_id) {
    c().redaction_service().build_manifest(job_id, document_id);
    c().redaction_service().apply_redaction(job_id, document_id, 100);
  }
  // Every page of every document shown, then a page without boxes confirmed
  // clear, and one with boxes decided by `decide` (file name, page, its boxes)
  // and completed.
  void review_every_page(const std::function<void(const std::string&, const std::string&,
                                                  const std::vector<db::CandidateRecord>&)>& decide) {
    for (const auto& [file, document_id] : ids) {
      for (const db::PageRecord& p : m().pages.list_by_document(document_id)) {
        const std::string page_id = p.page_id;
        ok("GET", "/documents/" + document_id + "/pages/" + std::to_string(p.page_number) + q());
        const std::vector<db::CandidateRecord> boxes = m().candidates.list_by_page(page_id);
        if (boxes.empty()) {
          ok("POST", "/pages/" + page_id + "/confirm-clear" + q());
          continue;
        }
        decide(file, page_id, boxes);
        ok("POST", "/pages/" + page_id + "/complete" + q());
      }
    }
  }
  std::string output_file(const std::string& document_id) {
    return m().outputs.list_by_document(document_id).back().file_path;
  }

  Served served;
  // Built from served, and members are initialised in the order they are declared, so served has
  // to stay above it.
  fs::path folder = served.home.path() / "case";
  std::string job_id;
  std::map<std::string, std::string> ids;  // file name → document id
};

TEST_F(Redaction, FromFolderToAVerifiedPack) {
  matter({{"letter-a.pdf", {letter_page(), plain_page("Nothing personal here.")}}, {"letter-b.pdf", {letter_page()}}});
  ok("POST", "/jobs/" + job_id + "/start-detection",
     Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  ASSERT_EQ(wait_while("detecting")["status"], "review");

  // Review every page as an operator does: look, decide, complete.
  for (const auto& [file, document_id] : ids) {
    for (const db::PageRecord& p : m().pages.list_by_document(document_id)) {
      const std::string page_id = p.page_id;
      ok("GET", "/documents/" + document_id + "/pages/" + std::to_string(p.page_number) + q());
      const bool boxes = !m().candidates.list_by_page(page_id).empty();
      if (boxes) {
        ok("POST", "/review-actions",
           Json{{"action_type", "accept_all_page"}, {"job_id", job_id}, {"page_id", page_id}});
        ok("POST", "/pages/" + page_id + "/complete" + q());
      } else {
        ok("POST", "/pages/" + page_id + "/confirm-clear" + q());
      }
    }
  }
  Json plan = ok("GET", "/jobs/" + job_id + "/redact/preview");
  EXPECT_EQ(plan["total"], 2);
  EXPECT_EQ(plan["counts"]["never_redacted"], 2);
  Json summary = ok("GET", "/jobs/" + job_id + "/redaction-summary");
  EXPECT_EQ(summary["total_documents"], 2);
  EXPECT_EQ(summary["pages_with_redactions"], 2);
  EXPECT_EQ(summary["total_pending"], 0);

  EXPECT_EQ(ok("POST", "/jobs/" + job_id + "/apply-redaction")["status"], "redacting");
  Json done = wait_while("redacting");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["progress_current"], 2);
  EXPECT_EQ(done["redaction_count"], summary["total_accepted"]);
  EXPECT_GE(done["redaction_count"].get<int64_t>(), 4);
  Json outputs = ok("GET", "/jobs/" + job_id + "/outputs")["outputs"];
  ASSERT_EQ(outputs.size(), 2u);
  for (const Json& o : outputs) EXPECT_EQ(o["validation_status"], "passed");

  const fs::path dest = served.home.path() / "to send";
  Json built =
      ok("POST", "/matters/" + job_id + "/disclosure-pack",
         Json{{"dest_dir", dest.string()}, {"operator_name", "A. Clerk"}, {"readme_note", "First line\nSecond"}});
  EXPECT_EQ(built["document_count"], 2);
  EXPECT_EQ(built["warnings"], Json::array());
  EXPECT_EQ(built["zip_path"], (dest / "Smith SAR_disclosure.zip").string());
  EXPECT_EQ(built["bundle_sha256"], sha256_file_hex(dest / "Smith SAR_disclosure.zip"));
  EXPECT_EQ(built["download_url"], "/api/v1/matters/" + job_id + "/disclosure-pack/download");
  // The delivery is whole: the pack alone in the folder, no copy half-named, no marker left.
  std::vector<std::string> delivered;
  for (const auto& e : fs::directory_iterator(dest)) delivered.push_back(e.path().filename().string());
  EXPECT_EQ(delivered, std::vector<std::string>{"Smith SAR_disclosure.zip"});
  EXPECT_FALSE(fs::exists(served.home.path() / "workspace" / job_id / "exports" / "delivering"));

  // From outside: unzip, then check every claim of disclosure.json.
  const fs::path out = served.home.path() / "unzipped";
  run_text({"unzip", "-q", (dest / "Smith SAR_disclosure.zip").string(), "-d", out.string()});
  const std::string stem = job_id.substr(0, 8) + "_disclosure";
  std::vector<std::string> members;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) members.push_back(fs::relative(e.path(), out).generic_string());
  }
  for (const std::string& member : members) EXPECT_EQ(member.rfind(stem + "/", 0), 0u) << member;
  // README, disclosure.json, the log, two redacted PDFs and their manifests, the schedule twice: never a source.
  EXPECT_EQ(members.size(), 9u);
  const fs::path root = out / stem;
  std::ifstream in(root / "disclosure.json");
  const Json pack = Json::parse(in);

  // The schedule: one row per redaction in the pack, none of the redacted text, as listed.
  const Json& schedule = pack["redaction_schedule"];
  EXPECT_EQ(schedule["redactions"], done["redaction_count"]);
  EXPECT_EQ(sha256_file_hex(root / "redaction-schedule.csv"), schedule["csv_sha256"]);
  EXPECT_EQ(sha256_file_hex(root / "redaction-schedule.xlsx"), schedule["xlsx_sha256"]);
  const std::vector<std::string> csv = testing::file_lines(root / "redaction-schedule.csv");
  const auto header =
      std::find_if(csv.begin(), csv.end(), [](const std::string& l) { return l.starts_with("Document,"); });
  ASSERT_NE(header, csv.end());
  EXPECT_EQ(*header, "Document,Page,Category,Ground / exemption,Operator's reason,Decided by,Decided at,Propagated\r");
  EXPECT_EQ(csv.end() - header - 1, done["redaction_count"].get<int64_t>());
  EXPECT_NE(csv[1].find("Smith SAR"), std::string::npos);
  for (const std::string& line : csv) {
    EXPECT_EQ(line.find("example.org"), std::string::npos) << line;
    EXPECT_EQ(line.find("345678"), std::string::npos) << line;
  }
  // The workbook, read by another implementation's reader: the same table.
  const std::string sheet = run_text({"/usr/bin/python3", "-c",
                                      "import openpyxl, sys\n"
                                      "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                                      "for row in ws.iter_rows(values_only=True):\n"
                                      "    print('|'.join('' if v is None else str(v) for v in row))\n",
                                      (root / "redaction-schedule.xlsx").string()});
  std::vector<std::string> rows;
  std::istringstream sheet_lines(sheet);
  for (std::string line; std::getline(sheet_lines, line);) rows.push_back(line);
  const auto table =
      std::find_if(rows.begin(), rows.end(), [](const std::string& l) { return l.starts_with("Document|"); });
  ASSERT_NE(table, rows.end()) << sheet;
  EXPECT_EQ(rows.end() - table - 1, done["redaction_count"].get<int64_t>()) << sheet;
  EXPECT_TRUE(std::any_of(table, rows.end(), [](const std::string& l) {
    return l.find("|Phone number|") != std::string::npos;
  })) << sheet;
  ASSERT_EQ(pack["documents"].size(), 2u);
  for (const Json& d : pack["documents"]) {
    EXPECT_EQ(sha256_file_hex(root / d["redacted_path"].get<std::string>()), d["redacted_sha256"]);
    EXPECT_EQ(sha256_file_hex(root / d["manifest_path"].get<std::string>()), d["manifest_sha256"]);
    std::ifstream mf(root / d["manifest_path"].get<std::string>());
    EXPECT_EQ(Json::parse(mf)["document_path"], d["original_filename"]);
    EXPECT_EQ(d["validation_status"], "passed");
    // Nothing under a box survives in the text of the delivered PDF.
    const std::string text =
        run_text({"pdftotext", "-q", (root / d["redacted_path"].get<std::string>()).string(), "-"});
    EXPECT_EQ(text.find("example.org"), std::string::npos) << text;
    EXPECT_EQ(text.find("345678"), std::string::npos) << text;
  }
  EXPECT_EQ(pack["produced_by"]["operator"], "A. Clerk");
  EXPECT_EQ(pack["source"]["local_folder_path"], "case");
  EXPECT_EQ(pack["redaction_summary"]["total_redactions"], done["redaction_count"]);
  EXPECT_FALSE(pack.contains("excluded_documents"));
  EXPECT_FALSE(pack.contains("matter_total_documents"));

  // The decisions log verifies, and its seal is the one disclosure.json records.
  const fs::path log = root / "audit" / "decisions.jsonl";
  std::vector<std::string> lines = testing::file_lines(log);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(testing::verified_chain_lines(lines), lines.size());
  EXPECT_EQ(pack["decisions_chain"]["entry_count"], lines.size());
  EXPECT_EQ(pack["decisions_chain"]["genesis_sha256"], Json::parse(lines.front())["entry_sha256"]);
  EXPECT_EQ(pack["decisions_chain"]["final_sha256"], Json::parse(lines.back())["entry_sha256"]);
  std::vector<std::string> edited = lines;
  edited[1][edited[1].find("\"timestamp\":\"") + 13] ^= 1;  // 2026 becomes 3026
  EXPECT_EQ(testing::verified_chain_lines(edited), 1u);
  std::vector<std::string> swapped = lines;
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(testing::verified_chain_lines(swapped), 1u);

  // No member names a place on this machine.
  for (const std::string& member : members) {
    const std::string bytes = testing::read_file(out / member);
    EXPECT_EQ(bytes.find(served.home.path().string()), std::string::npos) << member;
  }
  const std::string readme = testing::read_file(root / "README.md");
  EXPECT_NE(readme.find("## A note from the sender\n\nFirst line  \nSecond\n"), std::string::npos) << readme;

  // The last pack, as the program reports it and serves it.
  Json status = ok("GET", "/jobs/" + job_id + "/export-status");
  EXPECT_EQ(status["exported"], true);
  EXPECT_EQ(status["delivered_path"], built["zip_path"]);
  EXPECT_EQ(status["delivered_present"], true);
  auto download = served.client().Get("/api/v1/matters/" + job_id + "/disclosure-pack/download", served.auth());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(sha256_hex(download->body), built["bundle_sha256"]);

  // A second build replaces the single revision in place.
  const db::Row first = *m().pack_revisions.get(job_id);
  fs::rename(dest / "Smith SAR_disclosure.zip", served.home.path() / "moved.zip");
  EXPECT_EQ(ok("GET", "/jobs/" + job_id + "/export-status")["delivered_present"], false);
  // The next pack is produced in a later second: the clock moves on two.
  struct ClockAhead {
    ClockAhead() {
      set_clock_source_for_testing([] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               2'000'000;
      });
    }
    ~ClockAhead() { set_clock_source_for_testing(nullptr); }
  } ahead;
  Json again = ok("POST", "/matters/" + job_id + "/disclosure-pack", Json{{"dest_dir", dest.string()}});
  const db::Row second = *m().pack_revisions.get(job_id);
  EXPECT_EQ(second.text("revision_id"), first.text("revision_id"));
  EXPECT_EQ(second.integer("revision_no"), 1);
  EXPECT_EQ(second.text("bundle_sha256"), again["bundle_sha256"]);
  EXPECT_NE(second.text("bundle_sha256"), first.text("bundle_sha256"));
  EXPECT_EQ(second.text("bundle_dir"), "exports/" + stem + ".zip");
  EXPECT_EQ(m().conn->scalar("SELECT COUNT(*) FROM disclosure_pack_revisions"), 1);
  EXPECT_EQ(c().jobs().get(job_id)->current_revision, 1);
}

// A letter's identifiers through the whole path: detection proposes them in
// their categories, the redaction burns them out, and the pack's coverage
// says they were scanned for.
TEST_F(Redaction, IdentifiersAreDetectedRedactedAndNamedInThePack) {
  fixtures::PageSpec page;
  page.text = {{72, 100, 12, "Your National Insurance number is AB123456C."},
               {72, 130, 12, "NHS number: 943 476 5919"},
               {72, 160, 12, "Refunds go to sort code 20-00-00, account 12345678."}};
  matter({{"letter.pdf", {page}}});
  ok("POST", "/jobs/" + job_id + "/start-detection",
     Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  ASSERT_EQ(wait_while("detecting")["status"], "review");
  const std::string document_id = ids["letter.pdf"];
  std::set<std::string> found;
  for (const db::CandidateRecord& cand : m().candidates.list_by_document(document_id)) {
    found.insert(cand.category + "/" + cand.detection_pattern_id.value() + "/" + cand.status);
  }
  EXPECT_EQ(found, (std::set<std::string>{"national_id/uk_nino/accepted", "national_id/nhs_number/accepted",
                                          "financial_account/uk_sort_code/accepted",
                                          "financial_account/uk_account_number/accepted"}));
  reviewed(document_id);
  redact_now(document_id);
  const std::string text = run_text({"pdftotext", "-q", output_file(document_id), "-"});
  for (const char* gone : {"AB123456C", "5919", "20-00-00", "12345678"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in " << text;
  }
  const fs::path dest = served.home.path() / "to send";
  const Json built = ok("POST", "/matters/" + job_id + "/disclosure-pack", Json{{"dest_dir", dest.string()}});
  const fs::path out = served.home.path() / "unzipped";
  run_text({"unzip", "-q", built["zip_path"].get<std::string>(), "-d", out.string()});
  std::ifstream in(out / (job_id.substr(0, 8) + "_disclosure") / "disclosure.json");
  const Json coverage = Json::parse(in)["detection_coverage"];
  EXPECT_NE(coverage["statement"].get<std::string>().find("National Insurance numbers, NHS numbers, bank details"),
            std::string::npos)
      << coverage.dump();
  EXPECT_NE(
      std::find(coverage["auto_detected_types"].begin(), coverage["auto_detected_types"].end(), Json("national_id")),
      coverage["auto_detected_types"].end());
}

// The identifiers' switch is remembered with the Matter: created with it
// off, the Matter's detection runs find none.
TEST_F(Redaction, AMatterCreatedWithoutIdentifiersIsNeverScannedForThem) {
  fixtures::PageSpec page;
  page.text = {{72, 100, 12, "Your National Insurance number is AB123456C."},
               {72, 130, 12, "Write to jo.smith@example.org about it."}};
  fixtures::write_pdf(folder / "letter.pdf", {{page}, "", "", ""});
  const Json created = ok("POST", "/jobs",
                          Json{{"job_type", "redaction"},
                               {"source_mode", "local_folder"},
                               {"source_path", folder.string()},
                               {"detection_policy", Json{{"detect_identifiers", false}}}});
  job_id = created["job_id"].get<std::string>();
  ok("POST", "/jobs/" + job_id + "/start-detection",
     Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  ASSERT_EQ(wait_while("detecting")["status"], "review");
  std::set<std::string> categories;
  for (const db::DocumentRecord& d : m().documents.list_by_job(job_id)) {
    EXPECT_FALSE(d.detected_identifiers_at.has_value());
    for (const db::CandidateRecord& cand : m().candidates.list_by_document(d.document_id)) {
      categories.insert(cand.category);
    }
  }
  EXPECT_EQ(categories, std::set<std::string>{"email"});
}

// Personal data where no page shows it, a field whose value the page does
// show, and a boxed page under metadata: through detection, review, Redact
// and the pack, the requester receives what the operator saw and nothing
// else, as tools other than ours read the delivered files.
TEST_F(Redaction, MessagesAndTheirAttachmentsAreDetectedRedactedAndPacked) {
  // An Internet message with a Word attachment, and an Outlook message.
  fixtures::write_docx(served.home.path() / "attached.docx",
                       fixtures::docx_paragraph("Attached note: reach Dana Hill at dana.hill@example.org") +
                           fixtures::docx_table({{"Name", "Phone"}, {"Dana Hill", "07912 345333"}}));
  gchar* b64 =
      g_base64_encode(reinterpret_cast<const guchar*>(read_file_bytes(served.home.path() / "attached.docx").data()),
                      fs::file_size(served.home.path() / "attached.docx"));
  const std::string eml =
      "From: Jo Smith <jo.smith@example.org>\r\nTo: records@acme.co.uk\r\nSubject: My request\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "Please call my mobile 07912 345678 after lunch.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"note.docx\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      std::string(b64) + "\r\n--b--\r\n";
  g_free(b64);
  fs::create_directories(folder);
  std::ofstream(folder / "request.eml", std::ios::binary) << eml;
  std::ofstream(folder / "reply.msg", std::ios::binary)
      << fixtures::build_msg("Re: request", "Kim Park", "kim.park@example.org", "Call 07912 345444 if needed.");
  create_matter();
  ASSERT_EQ(ids.size(), 2u);
  ok("POST", "/jobs/" + job_id + "/start-detection",
     Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  ASSERT_EQ(wait_while("detecting")["status"], "review");
  // Found in the headers and body (page 1) and in the attachment's page (page 2).
  std::set<std::string> found;
  for (const auto& [file, document_id] : ids) {
    for (const db::CandidateRecord& c : m().candidates.list_by_document(document_id)) {
      found.insert(file + " p" + std::to_string(c.bbox_page) + " " + c.category);
    }
  }
  for (const std::string want : {"request.eml p1 email", "request.eml p1 phone", "request.eml p2 email",
                                 "request.eml p2 phone", "reply.msg p1 email", "reply.msg p1 phone"}) {
    EXPECT_TRUE(found.count(want)) << want << " in " << Json(found).dump();
  }
  for (const auto& [file, document_id] : ids) {
    for (const db::PageRecord& p : m().pages.list_by_document(document_id)) {
      const std::string page_id = p.page_id;
      ok("GET", "/documents/" + document_id + "/pages/" + std::to_string(p.page_number) + q());
      if (m().candidates.list_by_page(page_id).empty()) {
        ok("POST", "/pages/" + page_id + "/confirm-clear" + q());
        continue;
      }
      ok("POST", "/review-actions", Json{{"action_type", "accept_all_page"}, {"job_id", job_id}, {"page_id", page_id}});
      ok("POST", "/pages/" + page_id + "/complete" + q());
    }
  }
  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  ASSERT_EQ(wait_while("redacting")["status"], "completed");
  const Json outputs = ok("GET", "/jobs/" + job_id + "/outputs")["outputs"];
  EXPECT_EQ(outputs.size(), 2u);
  for (const Json& o : outputs) EXPECT_EQ(o["validation_status"], "passed");
  Json built = ok("POST", "/matters/" + job_id + "/disclosure-pack",
                  Json{{"dest_dir", (served.home.path() / "to send").string()}, {"operator_name", "A. Clerk"}});
  EXPECT_EQ(built["document_count"], 2);
}

TEST_F(Redaction, NothingTheOperatorDidNotSeeReachesThePack) {
  fixtures::write_simple_pdf(folder / "hidden.pdf", 2, "Dear applicant, thank you for your letter.");
  fixtures::add_hidden_places(folder / "hidden.pdf", fixtures::every_hidden_place());
  fixtures::write_simple_pdf(folder / "form.pdf", 1, "Application form");
  fixtures::add_hidden_places(folder / "form.pdf", {.visible_field = "applicant@example.org"});
  fixtures::write_pdf(folder / "boxed.pdf", {{letter_page()}, "", "", ""});
  fixtures::add_hidden_places(folder / "boxed.pdf", {.info = "boxed.author@example.org"});
  create_matter();
  ok("POST", "/jobs/" + job_id + "/start-detection",
     Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  ASSERT_EQ(wait_while("detecting")["status"], "review");

  // Detection read what the pages show: the field's value, nothing hidden.
  std::vector<std::string> labels;
  for (const auto& [file, document_id] : ids) {
    for (const db::CandidateRecord& c : m().candidates.list_by_document(document_id))
      labels.push_back(file + ":" + c.label);
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), "form.pdf:applicant@example.org"), labels.end())
      << ::testing::PrintToString(labels);
  for (const std::string& label : labels) EXPECT_EQ(label.rfind("hidden.pdf:", 0), std::string::npos) << label;

  // The operator discloses the applicant's own address and redacts the letter.
  review_every_page([&](const std::string& file, const std::string& page_id,
                        const std::vector<db::CandidateRecord>& boxes) {
    if (file == "form.pdf") {
      for (const db::CandidateRecord& box : boxes) {
        ok("POST", "/review-actions",
           Json{{"action_type", "reject"},
                {"job_id", job_id},
                {"candidate_id", box.candidate_id},
                {"tags", {"pii_personal"}}});
      }
    } else {
      ok("POST", "/review-actions", Json{{"action_type", "accept_all_page"}, {"job_id", job_id}, {"page_id", page_id}});
    }
  });
  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  ASSERT_EQ(wait_while("redacting")["status"], "completed");
  const Json outputs = ok("GET", "/jobs/" + job_id + "/outputs")["outputs"];
  for (const Json& o : outputs) {
    EXPECT_EQ(o["validation_status"], "passed") << o.dump();
  }
  const std::string hidden_validation =
      m().outputs.list_by_document(ids["hidden.pdf"]).back().validation_json.value_or("");
  EXPECT_NE(hidden_validation.find("Page 2 was rasterised: it has content in optional layers"), std::string::npos)
      << hidden_validation;

  const fs::path dest = served.home.path() / "to send";
  ok("POST", "/matters/" + job_id + "/disclosure-pack", Json{{"dest_dir", dest.string()}});
  const fs::path out = served.home.path() / "unzipped";
  run_text({"unzip", "-q", (dest / "Smith SAR_disclosure.zip").string(), "-d", out.string()});
  const fs::path root = out / (job_id.substr(0, 8) + "_disclosure");
  std::ifstream in(root / "disclosure.json");
  const Json pack = Json::parse(in);
  ASSERT_EQ(pack["documents"].size(), 3u);
  for (const Json& d : pack["documents"]) {
    const std::string file = d["original_filename"];
    const fs::path delivered = root / d["redacted_path"].get<std::string>();
    const std::string seen = testing::pdf_seen_from_outside(delivered);
    std::vector<std::string> names = fixtures::hidden_place_names();
    names.insert(names.end(), {"boxed.author", "jo.smith", "345678"});
    for (const std::string& name : names) EXPECT_EQ(seen.find(name), std::string::npos) << file << " carries " << name;
    // Pages that were not boxed look as the operator saw them.
    const fs::path source = folder / file;
    if (file == "hidden.pdf") {
      EXPECT_LT(fixtures::render_difference(source, 1, delivered, 1), 0.0001);
      EXPECT_LT(fixtures::render_difference(source, 2, delivered, 2), 0.005);
    } else if (file == "form.pdf") {
      EXPECT_NE(seen.find("applicant@example.org"), std::string::npos);
      EXPECT_LT(fixtures::render_difference(source, 1, delivered, 1), 0.0001);
    }
  }
}

// What MuPDF's own text extraction reads from every page of a PDF.
std::string mupdf_text(const fs::path& pdf) {
  // A second extractor beside pdftotext, since tools differ in which text they report. The dash
  // after -o sends the text to standard output.
  return run_text({"mutool", "draw", "-q", "-F", "txt", "-o", "-", pdf.string()});
}

TEST_F(Redaction, TextNobodyCanSeeOnAPageNeverLeavesAndTheOperatorIsToldOfIt) {
  // A letter showing a greeting, a black bar and a sign-off, whose text layer
  // holds three people: one invisible, one white on white (with an e-mail
  // address), one under the bar.
  fixtures::write_pdf(folder / "letter.pdf", {{plain_page("Dear Sir or Madam,")}, "", "", ""});
  fixtures::append_page_content(folder / "letter.pdf", 1,
                                "BT 3 Tr /FX 12 Tf 72 700 Td (Adaeze Okafor) Tj ET "
                                "0 Tr 1 1 1 rg BT /FX 12 Tf 72 650 Td (Daniel Whitcombe okafor.family@example.org) Tj "
                                "ET 0 g BT /FX 12 Tf 72 600 Td (Priya Raman) Tj ET 0 g 66 594 150 20 re f "
                                "BT /FX 12 Tf 72 400 Td (Yours faithfully,) Tj ET");
  // The other ways: clipped away, off the page, under an image.
  fixtures::write_pdf(folder / "kinds.pdf", {{plain_page("Case notes, page one."), plain_page("Case notes, page two."),
                                              plain_page("Case notes, page three.")},
                                             "",
                                             "",
                                             ""});
  fixtures::append_page_content(folder / "kinds.pdf", 1,
                                "q 0 0 10 10 re W n BT /FX 12 Tf 72 600 Td (Maria Lopez) Tj ET Q");
  fixtures::append_page_content(folder / "kinds.pdf", 2, "BT /FX 12 Tf 700 600 Td (Tomasz Nowak) Tj ET");
  fixtures::append_page_content(folder / "kinds.pdf", 3,
                                "BT /FX 12 Tf 72 600 Td (Grace Wong) Tj ET q 120 0 0 20 66 594 cm /ImX Do Q");
  // Two scans with a searchable layer: one that says what the scan shows,
  // one whose layer names someone the scan does not.
  const std::vector<fixtures::TextItem> shown = {{72, 100, 16, "Housing officer visit notes"},
                                                 {72, 140, 16, "Tenant reported damp in the kitchen"}};
  const std::vector<fixtures::TextItem> planted = {{72, 100, 16, "Housing officer Whitcombe notes"},
                                                   {72, 140, 16, "Tenant reported damp in the kitchen"}};
  for (const auto& [file, layer] : {std::pair{"honest.pdf", shown}, std::pair{"planted.pdf", planted}}) {
    fixtures::write_pdf(folder / file, {{{.image = shown}}, "", "", ""});
    fixtures::append_page_content(folder / file, 1, fixtures::text_layer_operators(layer, 3));
  }
  fixtures::write_pdf(folder / "typed.pdf", {{letter_page()}, "", "", ""});
  create_matter();
  ok("POST", "/jobs/" + job_id + "/start-detection",
     Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  ASSERT_EQ(wait_while("detecting")["status"], "review");

  // The documents view counts each document's pages with hidden text.
  std::map<std::string, int64_t> counted;
  const Json documents = ok("GET", "/jobs/" + job_id + "/documents")["documents"];
  for (const Json& d : documents) counted[d["filename"]] = d["hidden_text_pages"].get<int64_t>();
  EXPECT_EQ(counted,
            (std::map<std::string, int64_t>{
                {"honest.pdf", 1}, {"kinds.pdf", 3}, {"letter.pdf", 1}, {"planted.pdf", 1}, {"typed.pdf", 0}}));

  // The page says so, shows each hidden line, and detection read it.
  const Json letter = ok("GET", "/documents/" + ids["letter.pdf"] + "/pages/1" + q());
  ASSERT_TRUE(letter["hidden_text"].is_object()) << letter.dump();
  EXPECT_EQ(letter["hidden_text"]["message"], "Text on this page is hidden from view: 3 lines");
  std::map<std::string, std::string> lines;
  for (const Json& l : letter["hidden_text"]["lines"]) lines[l["text"]] = l["reason"];
  EXPECT_EQ(lines, (std::map<std::string, std::string>{{"Adaeze Okafor", "invisible"},
                                                       {"Daniel Whitcombe okafor.family@example.org", "same_colour"},
                                                       {"Priya Raman", "covered"}}));
  // Every finding there is marked with why it cannot be seen.
  std::map<std::string, std::string> found;
  for (const Json& c : letter["candidates"]) found[c["label"]] = c["hidden_text"].is_string() ? c["hidden_text"] : "";
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"okafor.family@example.org", "same_colour"},
                                                       {"Adaeze Okafor", "invisible"},
                                                       {"Daniel Whitcombe", "same_colour"},
                                                       {"Priya Raman", "covered"}}))
      << letter.dump();
  EXPECT_TRUE(ok("GET", "/documents/" + ids["typed.pdf"] + "/pages/1" + q())["hidden_text"].is_null());

  // The Redact preview lists the pages.
  const Json summary = ok("GET", "/jobs/" + job_id + "/redaction-summary");
  EXPECT_EQ(summary["hidden_text_pages"].size(), 6u) << summary["hidden_text_pages"].dump();

  // The operator keeps every box on the hidden-text pages, redacts the typed
  // letter's, and completes everything: the hidden text must still not leave.
  review_every_page([&](const std::string& file, const std::string&, const std::vector<db::CandidateRecord>& boxes) {
    for (const db::CandidateRecord& box : boxes) {
      ok("POST", "/review-actions",
         Json{{"action_type", file == "typed.pdf" ? "accept" : "reject"},
              {"job_id", job_id},
              {"candidate_id", box.candidate_id}});
    }
  });
  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  ASSERT_EQ(wait_while("redacting")["status"], "completed");

  const std::vector<std::string> hidden_words = {"Adaeze", "Okafor", "Whitcombe", "okafor.family", "Priya", "Raman",
                                                 "Maria",  "Lopez",  "Tomasz",    "Nowak",         "Grace", "Wong"};
  std::map<std::string, int64_t> rasterised;
  for (const auto& [file, document_id] : ids) {
    SCOPED_TRACE(file);
    const db::OutputRecord out = m().outputs.list_by_document(document_id).back();
    EXPECT_EQ(out.validation_status, "passed");
    const fs::path delivered = out.file_path;
    const std::string seen = testing::pdf_seen_from_outside(delivered) + mupdf_text(delivered);
    for (const std::string& word : hidden_words) EXPECT_EQ(seen.find(word), std::string::npos) << "carries " << word;
    const Json validation = out.validation();
    rasterised[file] = validation.value("hidden_text_pages", 0);
    // What the pages show is still there, and unchanged where nothing was hidden.
    if (file == "honest.pdf") {
      EXPECT_NE(run_text({"pdftotext", "-q", delivered.string(), "-"}).find("Housing officer visit notes"),
                std::string::npos);
    }
    if (file == "typed.pdf") {
      EXPECT_EQ(out.pages_rasterised, 1);  // its boxes
      EXPECT_FALSE(validation.contains("redaction_notes"));
    }
  }
  EXPECT_EQ(rasterised,
            (std::map<std::string, int64_t>{
                {"honest.pdf", 0}, {"kinds.pdf", 3}, {"letter.pdf", 1}, {"planted.pdf", 1}, {"typed.pdf", 0}}));
  EXPECT_LT(fixtures::render_difference(folder / "letter.pdf", 1,
                                        m().outputs.list_by_document(ids["letter.pdf"]).back().file_path, 1),
            0.005);

  // The pack says how many pages left as pixels for their hidden text.
  const fs::path dest = served.home.path() / "to send";
  ok("POST", "/matters/" + job_id + "/disclosure-pack", Json{{"dest_dir", dest.string()}});
  const fs::path unzipped = served.home.path() / "unzipped";
  run_text({"unzip", "-q", (dest / "Smith SAR_disclosure.zip").string(), "-d", unzipped.string()});
  const fs::path root = unzipped / (job_id.substr(0, 8) + "_disclosure");
  const std::string readme = testing::read_file(root / "README.md");
  EXPECT_NE(readme.find("5 pages held text that could not be seen on the page"), std::string::npos) << readme;
  std::ifstream in(root / "disclosure.json");
  const Json pack = Json::parse(in);
  bool noted = false;
  for (const Json& n : pack["detection_coverage"]["type_notes"])
    noted = noted || (n["type"] == "hidden_text" && n["note"].get<std::string>().starts_with("5 pages held text"));
  EXPECT_TRUE(noted) << pack["detection_coverage"].dump();
  std::ostringstream verified, errors;
  EXPECT_EQ(app::run_verify_command({(dest / "Smith SAR_disclosure.zip").string()}, verified, errors),
            app::kPackVerified)
      << verified.str() << errors.str();
}

TEST_F(Redaction, ThePlanGivesEachDocumentItsReasonAndTheRunTakesAll) {
  matter({{"a.pdf", {letter_page()}}, {"b.pdf", {letter_page()}}, {"c.pdf", {letter_page()}}});
  for (const auto& [file, id] : ids) {
    accepted_box(id, 1, engine::CandidateCategory::kEmail);
    reviewed(id);
  }
  redact_now(ids["a.pdf"]);
  redact_now(ids["b.pdf"]);
  m().documents.update_status(ids["a.pdf"], db::DocumentStatus::kReviewed);  // edited after being redacted
  const std::string a_file = output_file(ids["a.pdf"]);
  fs::remove(output_file(ids["b.pdf"]));

  Json plan = ok("GET", "/jobs/" + job_id + "/redact/preview");
  EXPECT_EQ(plan["total"], 3);
  EXPECT_EQ(plan["reasons"]["edited"], Json({ids["a.pdf"]}));
  EXPECT_EQ(plan["reasons"]["output_missing"], Json({ids["b.pdf"]}));
  EXPECT_EQ(plan["reasons"]["never_redacted"], Json({ids["c.pdf"]}));

  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  Json done = wait_while("redacting");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["redaction_count"], 3);
  for (const auto& [file, id] : ids) {
    EXPECT_EQ(m().documents.get(id)->status, "redacted") << file;
    EXPECT_EQ(m().outputs.list_by_document(id).size(), 1u) << file;  // one row per document
  }
  EXPECT_EQ(output_file(ids["a.pdf"]), a_file);  // a re-run writes the same name
  EXPECT_EQ(fs::path(a_file).filename(), "a_redacted.pdf");

  // Excluding a document takes its output out of the delivered set at once,
  // and the Matter's count with it, without a run.
  for (const db::PageRecord& p : m().pages.list_by_document(ids["c.pdf"])) m().pages.mark_first_viewed(p.page_id);
  ok("POST", "/documents/" + ids["c.pdf"] + "/exclude" + q(), Json{{"reason", "other"}, {"note", "Out of scope"}});
  EXPECT_EQ(job()["redaction_count"], 2);
  EXPECT_EQ(ok("GET", "/jobs/" + job_id + "/redact/preview")["total"], 0);
  Json summary = ok("GET", "/jobs/" + job_id + "/redaction-summary");
  EXPECT_EQ(summary["total_documents"], 2);
  EXPECT_EQ(summary["excluded_document_ids"], Json({ids["c.pdf"]}));
}

TEST_F(Redaction, AFailingDocumentIsMarkedAndTheRunGoesOn) {
  matter({{"a.pdf", {letter_page()}}, {"b.pdf", {letter_page()}}});
  for (const auto& [file, id] : ids) {
    accepted_box(id, 1, engine::CandidateCategory::kEmail);
    reviewed(id);
  }
  fs::remove(folder / "a.pdf");  // the source is gone: its manifest cannot be built
  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  EXPECT_EQ(wait_while("redacting")["status"], "completed");
  const db::DocumentRecord a = *m().documents.get(ids["a.pdf"]);
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(a.failure_phase.value(), "redaction");
  const std::string message = a.error_message.value();
  EXPECT_NE(message.find("Error: "), std::string::npos) << message;
  EXPECT_EQ(message.find("::"), std::string::npos) << message;  // the type name without its namespace
  EXPECT_EQ(m().documents.get(ids["b.pdf"])->status, "redacted");

  // The message is cut at 500 characters.
  const std::string long_text(600, 'x');
  const std::string stored = services::redaction_failure_text(engine::RedactionError(long_text));
  EXPECT_EQ(stored, "RedactionError: " + long_text.substr(0, 497) + "...");
  EXPECT_EQ(services::cut_to_500(std::string(500, 'y')), std::string(500, 'y'));
}

TEST_F(Redaction, ARunOverPartOfTheMatterIsSummarisedAsSuchAndLeavesItInReview) {
  matter({{"a.pdf", {letter_page()}}, {"b.pdf", {letter_page()}}, {"c.pdf", {letter_page()}}});
  for (const std::string file : {"a.pdf", "b.pdf", "c.pdf"})
    accepted_box(ids[file], 1, engine::CandidateCategory::kEmail);
  accepted_box(ids["a.pdf"], 1, engine::CandidateCategory::kPhone);
  reviewed(ids["a.pdf"]);  // b and c were never reviewed
  c().jobs().update_status(job_id, db::MatterStatus::kReview);

  const Json before = ok("GET", "/jobs/" + job_id + "/redaction-summary");
  EXPECT_EQ(before["total_accepted"], 4);  // the whole Matter's boxes
  EXPECT_EQ(before["next_run"]["documents"], 1);
  EXPECT_EQ(before["next_run"]["document_ids"], Json({ids["a.pdf"]}));
  EXPECT_EQ(before["next_run"]["redactions"], 2);
  EXPECT_EQ(before["next_run"]["pages_with_redactions"], 1);
  EXPECT_EQ(before["next_run"]["documents_left_unredacted"], 2);

  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  EXPECT_EQ(wait_while("redacting")["status"], "review");  // two documents remain
  EXPECT_EQ(m().documents.get(ids["a.pdf"])->status, "redacted");

  for (const std::string file : {"b.pdf", "c.pdf"}) reviewed(ids[file]);
  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  const Json done = wait_while("redacting");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_FALSE(done["completed_at"].is_null());
  EXPECT_EQ(ok("GET", "/jobs/" + job_id + "/redaction-summary")["next_run"]["documents"], 0);
}

TEST_F(Redaction, ANameThatIsNotUtf8IsRedactedAndPacked) {
  matter({{"caf\xe9 notes.pdf", {letter_page()}}});  // a Latin-1 name from another system
  const std::string id = ids.begin()->second;
  accepted_box(id, 1, engine::CandidateCategory::kEmail);
  reviewed(id);
  c().jobs().update_status(job_id, db::MatterStatus::kReview);
  ok("POST", "/jobs/" + job_id + "/apply-redaction");
  EXPECT_EQ(wait_while("redacting")["status"], "completed");
  EXPECT_EQ(m().documents.get(id)->status, "redacted") << m().documents.get(id)->error_message.value_or("");
  auto [status, built] = call("POST", "/matters/" + job_id + "/disclosure-pack",
                              Json{{"dest_dir", (served.home.path() / "out").string()}});
  EXPECT_EQ(status, 200) << built.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST_F(Redaction, ANegativeValidationIsRecordedWhileTheDocumentIsRedacted) {
  matter({{"a.pdf", {letter_page()}}});
  const std::string id = ids["a.pdf"];
  accepted_box(id, 1, engine::CandidateCategory::kEmail);
  reviewed(id);
  c().redaction_service().build_manifest(job_id, id);
  // The source changes after its manifest was frozen: still readable, no longer the file the plan was made from.
  std::ofstream(folder / "a.pdf", std::ios::app) << "\n% appended later\n";
  const db::OutputRecord output = c().redaction_service().apply_redaction(job_id, id, 100);
  EXPECT_EQ(output.validation_status, "failed");
  EXPECT_EQ(m().documents.get(id)->status, "redacted");
}

TEST_F(Redaction, BoxesDrawnOnAPageRenderedAtAnotherResolutionStillCoverTheirText) {
  matter({{"a.pdf", {letter_page()}}});
  const std::string id = ids["a.pdf"];
  // The page was rendered at 150 dpi; the box covers the e-mail line in that render's pixels.
  m().conn->execute("UPDATE pages SET render_dpi = 150, render_width_px = 1240, render_height_px = 1754");
  m().conn->commit();
  engine::Candidate box;
  box.bbox = {130, 170, 1050, 60, 1};
  box.category = engine::CandidateCategory::kEmail;
  box.method = engine::DetectorMethod::kManual;
  box.status = engine::CandidateStatus::kAccepted;
  box.should_redact = true;
  m().candidates.create(box, id, m().pages.get_by_number(id, 1)->page_id);
  reviewed(id);
  c().redaction_service().build_manifest(job_id, id);
  const std::string output_id = c().redaction_service().apply_redaction(job_id, id, 300).output_id;

  // Read the burnt page back as a person would: its image, through OCR.
  auto png = served.client().Get("/api/v1/outputs/" + output_id + "/render/1" + q(), served.auth());
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200);
  const fs::path image = served.home.path() / "page.png";
  testing::write_file(image, png->body);
  const std::string text = run_text({"tesseract", image.string(), "-"});
  EXPECT_NE(text.find("lunch"), std::string::npos) << text;  // the unboxed line is still legible
  EXPECT_EQ(text.find("example"), std::string::npos) << text;
  EXPECT_EQ(text.find("write to"), std::string::npos) << text;
}

TEST_F(Redaction, AutoCompletionTakesShownPagesOnly) {
  matter({{"a.pdf", {letter_page(), plain_page("Second page.")}}});
  const std::string id = ids["a.pdf"];
  accepted_box(id, 1, engine::CandidateCategory::kEmail);
  const std::string p1 = m().pages.get_by_number(id, 1)->page_id;
  const std::string p2 = m().pages.get_by_number(id, 2)->page_id;
  m().pages.mark_first_viewed(p1);
  c().redaction_service().complete_shown_pages(job_id);
  EXPECT_EQ(std::string(db::status_name(m().pages.get(p1)->review_status)), "completed");
  EXPECT_EQ(std::string(db::status_name(m().pages.get(p2)->review_status)), "pending");
  EXPECT_NE(m().documents.get(id)->status, "reviewed");
  EXPECT_EQ(ok("GET", "/jobs/" + job_id + "/redact/preview")["total"], 0);  // the document stays out of the run

  m().pages.mark_first_viewed(p2);
  c().redaction_service().complete_shown_pages(job_id);
  EXPECT_EQ(m().documents.get(id)->status, "reviewed");
  EXPECT_EQ(m().reviews.list_by_job(job_id).size(), 0u);  // no audit rows
}

TEST_F(Redaction, ASecondRedactWhileOneRunsIsRefused) {
  matter({{"a.pdf", {letter_page()}}});
  {
    // Stands in for a running redaction. The claim is released when it leaves this block, and the
    // request after the block goes through.
    auto claim = c().redaction_service().claim_run(job_id);
    auto [status, answer] = call("POST", "/jobs/" + job_id + "/apply-redaction");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer["detail"].get<std::string>().rfind("Redaction is already running for this Matter.", 0), 0u);
  }
  EXPECT_EQ(ok("POST", "/jobs/" + job_id + "/apply-redaction")["status"], "redacting");
  EXPECT_EQ(wait_while("redacting")["status"], "review");  // a.pdf was never reviewed, so it remains
  EXPECT_EQ(call("POST", "/jobs/nope/apply-redaction").second["detail"], "Job nope not found");
}

TEST_F(Redaction, RedactAndDetectionRefuseEachOtherWhileEitherRuns) {
  matter({{"a.pdf", {letter_page()}}});
  const Json press{{"detect_pii", true}, {"detect_credentials", false}, {"detect_signatures", false}};
  const std::string page_id = m().pages.get_by_number(ids["a.pdf"], 1)->page_id;

  c().jobs().update_status(job_id, db::MatterStatus::kDetecting);
  auto [status, answer] = call("POST", "/jobs/" + job_id + "/apply-redaction");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"],
            "Detection is running for this Matter. Wait for it to finish and review what it found, then press "
            "Redact.");
  EXPECT_EQ(job()["status"], "detecting");
  EXPECT_FALSE(c().redaction_service().is_running(job_id)) << "the refused run left its claim";
  c().jobs().update_status(job_id, db::MatterStatus::kReview);

  {
    auto claim = c().redaction_service().claim_run(job_id);
    auto [refused, said] = call("POST", "/jobs/" + job_id + "/start-detection", press);
    EXPECT_EQ(refused, 409);
    EXPECT_EQ(said["detail"], "Redaction is running for this Matter. Wait for it to finish, then run detection again.");
    EXPECT_EQ(job()["status"], "review");
    auto [again, why] = call("POST", "/pages/" + page_id + "/redetect" + q(), Json{{"detect_pii", true}});
    EXPECT_EQ(again, 404);
    EXPECT_EQ(why["detail"], "Cannot re-detect while redaction is in progress");
  }
  EXPECT_EQ(ok("POST", "/jobs/" + job_id + "/start-detection", press)["status"], "detecting");
  EXPECT_EQ(wait_while("detecting")["status"], "review");
  EXPECT_EQ(ok("POST", "/jobs/" + job_id + "/apply-redaction")["status"], "redacting");
  wait_while("redacting");
}

// What a process closed mid-redaction leaves: the Matter marked
// "redacting" and half-written files. The next start puts the Matter where
// a finished run would have and removes the files, so Redact works again.
TEST_F(Redaction, AMatterLeftRedactingByAClosedProcessCanBeRedactedAgain) {
  matter({{"a.pdf", {letter_page()}}, {"b.pdf", {letter_page()}}});
  for (const std::string file : {"a.pdf", "b.pdf"}) {
    accepted_box(ids[file], 1, engine::CandidateCategory::kEmail);
    reviewed(ids[file]);
  }
  redact_now(ids["a.pdf"]);
  c().jobs().update_status(job_id, db::MatterStatus::kRedacting);
  c().jobs().update_progress(job_id, 1, 2);
  const fs::path workspace = served.home.path() / "workspace" / job_id;
  const fs::path outside = served.home.path() / "keep.partial";
  testing::write_file(outside, "not ours to remove");
  testing::write_file(workspace / "outputs" / "b_redacted.pdf.partial", "%PDF half");
  testing::write_file(workspace / "exports" / "pack" / "decisions.jsonl.partial", "{");
  testing::write_file(workspace / "exports" / "Smith SAR.zip.partial", "PK");
  fs::create_symlink(outside, workspace / "outputs" / "link.partial");
  const std::string output_a = output_file(ids["a.pdf"]);

  EXPECT_EQ(c().job_service().heal_interrupted_redaction().jobs_healed, 1);
  EXPECT_EQ(c().job_service().remove_partial_files(), 3);
  const Json healed = job();
  EXPECT_EQ(healed["status"], "review");  // b.pdf is still to redact
  EXPECT_EQ(healed["progress_total"], 0);
  for (const auto& entry : fs::recursive_directory_iterator(workspace)) {
    if (entry.path().filename() == "link.partial") continue;
    EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
  }
  EXPECT_TRUE(fs::is_symlink(workspace / "outputs" / "link.partial"));
  EXPECT_EQ(testing::read_file(outside), "not ours to remove");
  EXPECT_TRUE(fs::exists(output_a)) << "a finished output is kept";

  EXPECT_EQ(ok("POST", "/jobs/" + job_id + "/apply-redaction")["status"], "redacting");
  EXPECT_EQ(wait_while("redacting")["status"], "completed");
  EXPECT_EQ(m().documents.get(ids["b.pdf"])->status, "redacted");

  // Left "redacting" with nothing left to redact, it is completed.
  c().jobs().update_status(job_id, db::MatterStatus::kRedacting);
  EXPECT_EQ(c().job_service().heal_interrupted_redaction().jobs_healed, 1);
  EXPECT_EQ(job()["status"], "completed");
}

TEST_F(Redaction, OutputsAreServedAndTheirPagesRenderedOnce) {
  matter({{"a.pdf", {letter_page(), plain_page("Two")}}});
  const std::string id = ids["a.pdf"];
  accepted_box(id, 1, engine::CandidateCategory::kEmail);
  reviewed(id);
  redact_now(id);
  const std::string output_id = m().outputs.list_by_document(id).back().output_id;

  auto client = served.client();
  auto pdf = client.Get("/api/v1/outputs/" + output_id + "/download" + q(), served.auth());
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_NE(pdf->get_header_value("Content-Disposition").find("a_redacted.pdf"), std::string::npos);
  EXPECT_EQ(pdf->body.rfind("%PDF-", 0), 0u);

  const std::string render = "/api/v1/outputs/" + output_id + "/render/2" + q();
  auto first = client.Get(render, served.auth());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->body.substr(1, 3), "PNG");
  const fs::path cached = served.home.path() / "workspace" / job_id / "renders" / ("output_" + output_id + "_2.png");
  ASSERT_TRUE(fs::exists(cached));
  testing::write_file(cached, "cached bytes");
  EXPECT_EQ(client.Get(render, served.auth())->body, "cached bytes");  // served, not drawn again

  EXPECT_EQ(call("GET", "/outputs/nope/download" + q()).second["detail"], "Output nope not found");
  fs::remove(output_file(id));
  EXPECT_EQ(call("GET", "/outputs/" + output_id + "/download" + q()).second["detail"],
            "Output file not found: a_redacted.pdf");
  EXPECT_EQ(call("GET", "/outputs/" + output_id + "/render/1" + q()).second["detail"],
            "Output file not found: a_redacted.pdf");
}

// ---- the pack's refusals, records and names --------------------------------

class Pack : public Redaction {
 protected:
  // Every document reviewed and redacted, one box each.
  void redact_all() {
    for (const auto& [file, id] : ids) {
      if (m().documents.get(id)->excluded_at) continue;
      accepted_box(id, 1, engine::CandidateCategory::kEmail);
      reviewed(id);
      redact_now(id);
    }
    c().jobs().update_status(job_id, db::MatterStatus::kCompleted);
  }
  std::pair<int, Json> build(const Json& extra = Json::object()) {
    Json body = extra;
    if (!body.contains("dest_dir")) body["dest_dir"] = (served.home.path() / "out").string();
    return call("POST", "/matters/" + job_id + "/disclosure-pack", body);
  }
  void exclude(const std::string& id, const std::string& reason, const std::optional<std::string>& duplicate_of = {}) {
    m().documents.set_exclusion(id, "2026-12-16T10:00:00+00:00", reason, std::string("A note"), false, duplicate_of);
  }
  Json pack_json() {
    const fs::path zip =
        served.home.path() / "workspace" / job_id / "exports" / (job_id.substr(0, 8) + "_disclosure.zip");
    return Json::parse(run_text({"unzip", "-p", zip.string(), job_id.substr(0, 8) + "_disclosure/disclosure.json"}));
  }
};

TEST_F(Pack, RefusalsComeInOrderAndWriteNothing) {
  matter({{"a.pdf", {letter_page()}}, {"b.pdf", {letter_page()}}});
  const fs::path exports = served.home.path() / "workspace" / job_id / "exports";
  // Neither document is redacted yet, and still the destination is what gets refused: it is
  // checked before the Matter's state.
  auto [no_dest, answer] = call("POST", "/matters/" + job_id + "/disclosure-pack", Json{{"dest_dir", "  "}});
  EXPECT_EQ(no_dest, 400);
  EXPECT_EQ(answer["detail"], "Choose a folder to save the pack to.");
  auto [relative, why] = call("POST", "/matters/" + job_id + "/disclosure-pack", Json{{"dest_dir", "Outbox"}});
  EXPECT_EQ(relative, 400);
  EXPECT_EQ(why["detail"], "Choose the folder to save the pack to by its full path.");
  EXPECT_FALSE(fs::exists("Outbox"));

  c().jobs().update_status(job_id, db::MatterStatus::kRedacting);
  // The Matter's status is judged before its documents, which are not ready either.
  EXPECT_EQ(build().second["detail"], "Matter must be in review or completed status to export (currently: redacting)");
  c().jobs().update_status(job_id, db::MatterStatus::kReview);
  auto [status, not_ready] = build();
  EXPECT_EQ(status, 400);
  EXPECT_EQ(not_ready["detail"],
            "Cannot export: 2 document(s) not yet redacted (or failed) — a.pdf, b.pdf. Every document must be redacted "
            "before the pack can be produced.");
  // a.pdf is still not redacted, yet the answer turns to the missing kept copy: that check comes
  // before readiness.
  exclude(ids["b.pdf"], "duplicate", std::string("no-such-document"));
  EXPECT_EQ(build().second["detail"],
            "Cannot export: 1 excluded document(s) — b.pdf — name a kept copy that is not in this disclosure. Include "
            "the kept copy again, or include these and exclude them for another reason.");
  // Now both documents are excluded. b.pdf still names a copy that does not exist, but having
  // nothing to disclose is reported first.
  exclude(ids["a.pdf"], "other");
  EXPECT_EQ(build().second["detail"],
            "Every document in this Matter is excluded, so there is nothing to disclose. Include a document again to "
            "produce a pack.");
  // None of the refusals so far got as far as making the exports folder.
  EXPECT_FALSE(fs::exists(exports));
  EXPECT_EQ(call("POST", "/matters/nope/disclosure-pack", Json{{"dest_dir", "/tmp"}}),
            (std::pair<int, Json>{404, Json{{"detail", "Job nope not found"}}}));
  EXPECT_EQ(call("GET", "/matters/nope/disclosure-pack/preview").first, 404);
  EXPECT_EQ(call("GET", "/matters/" + job_id + "/disclosure-pack/download").second["detail"],
            "Disclosure pack has not been built yet — POST first.");
  EXPECT_EQ(ok("GET", "/jobs/" + job_id + "/export-status")["exported"], false);
  EXPECT_EQ(call("GET", "/jobs/nope/export-status"),
            (std::pair<int, Json>{404, Json{{"detail", "Job nope not found"}}}));
}

TEST_F(Pack, ThePreviewSaysWhatIsNotReadyAndWhy) {
  matter({{"a.pdf", {letter_page()}}, {"b.pdf", {letter_page()}}, {"c.pdf", {letter_page()}}});
  // All three get an output first, and each is then moved into a different state, so that the
  // reasons come from the state and not from a missing file.
  redact_all();
  m().documents.update_status(ids["a.pdf"], db::DocumentStatus::kReviewed);  // edited after redaction
  m().documents.update_status(ids["b.pdf"], db::DocumentStatus::kFailed, std::string("RedactionError: disk full"),
                              std::string("redaction"));
  exclude(ids["c.pdf"], "duplicate", ids["a.pdf"]);
  Json preview = ok("GET", "/matters/" + job_id + "/disclosure-pack/preview");
  EXPECT_EQ(preview["exportable"], false);
  EXPECT_EQ(preview["ready_document_count"], 0);
  ASSERT_EQ(preview["not_ready_documents"].size(), 2u);
  // An edited document gets a fixed reason; a failed one passes on the message stored with it.
  EXPECT_EQ(preview["not_ready_documents"][0]["reason"], "edited since last redaction — re-run Redact");
  EXPECT_EQ(preview["not_ready_documents"][1]["reason"], "RedactionError: disk full");
  EXPECT_EQ(preview["failed_documents"][0]["document_id"], ids["b.pdf"]);
  EXPECT_EQ(preview["excluded_documents"][0]["reason"], "duplicate");
  EXPECT_EQ(preview["total_documents"], 3);
  // 3 documents less the excluded one. Neither of the 2 is ready, which is why exportable is
  // false.
  EXPECT_EQ(preview["disclosed_document_count"], 2);

  Json folder_view = ok("GET", "/jobs/" + job_id + "/outputs-folder");
  // Counts the edited and the failed document; the excluded one is left out.
  EXPECT_EQ(folder_view["stale_count"], 2);
  EXPECT_EQ(folder_view["ready_count"], 0);
  EXPECT_EQ(call("GET", "/jobs/nope/outputs-folder").second["detail"], "Job nope not found");
}

TEST_F(Pack, FilesThatCouldNotBeReadNeverHoldUpThePackAndThePackSaysSo) {
  fixtures::write_pdf(folder / "good.pdf", {{letter_page()}, "", "", ""});
  fixtures::write_encrypted_copy(folder / "good.pdf", folder / "locked.pdf");
  testing::write_file(folder / "empty.pdf", "");
  testing::write_file(folder / "cut.pdf", testing::read_file(folder / "good.pdf").substr(0, 9));  // the header only
  create_matter();
  // The three unreadable files get no document row; they appear in the job's excluded_files
  // instead, with a reason each.
  ASSERT_EQ(ids.size(), 1u);
  Json failed = ok("GET", "/jobs/" + job_id)["excluded_files"];
  ASSERT_EQ(failed.size(), 3u) << failed.dump();
  for (const Json& f : failed) {
    EXPECT_EQ(f["kind"], "failed") << f.dump();
    EXPECT_FALSE(f["detail"].get<std::string>().empty());
  }

  redact_all();
  auto [status, built] = build();
  ASSERT_EQ(status, 200) << built.dump();
  EXPECT_EQ(built["document_count"], 1);
  const fs::path zip = served.home.path() / "out" / "Smith SAR_disclosure.zip";
  const std::string readme = run_text({"unzip", "-p", zip.string(), job_id.substr(0, 8) + "_disclosure/README.md"});
  EXPECT_NE(readme.find("3 source file(s) in the original folder could not be included in this disclosure"),
            std::string::npos)
      << readme;
}

TEST_F(Pack, ADeliveryCutShortLeavesNothingBehindAfterTheNextBuildOrStart) {
  matter({{"a.pdf", {letter_page()}}});
  redact_all();
  const fs::path exports = served.home.path() / "workspace" / job_id / "exports";
  const fs::path elsewhere = served.home.path() / "earlier folder";
  const fs::path left = elsewhere / "Smith SAR_disclosure.zip.partial";
  auto cut_short = [&](const fs::path& named) {
    testing::write_file(named, "half a zip");
    testing::write_file(exports / "delivering", named.string() + "\n");
  };
  // A build to another folder clears what the cut-short one left.
  cut_short(left);
  ASSERT_EQ(build().first, 200);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(exports / "delivering"));
  EXPECT_TRUE(fs::exists(served.home.path() / "out" / "Smith SAR_disclosure.zip"));

  // At start-up, every Matter's leftover goes; a marker naming anything but
  // a pack's partial copy removes nothing but itself.
  cut_short(left);
  EXPECT_EQ(exporting::remove_interrupted_deliveries(served.home.path() / "workspace"), 1);
  EXPECT_FALSE(fs::exists(left));
  const fs::path precious = elsewhere / "notes.txt";
  cut_short(precious);
  EXPECT_EQ(exporting::remove_interrupted_deliveries(served.home.path() / "workspace"), 0);
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_FALSE(fs::exists(exports / "delivering"));
}

TEST_F(Pack, ExclusionsCoverLettersAndTheDeliveredName) {
  // A slash would split the file name in two. It and the colon each become an underscore in the
  // delivered name: Smith _ Jones_ SAR.
  matter({{"a.pdf", {letter_page()}}, {"b.pdf", {letter_page()}}}, "Smith / Jones: SAR");
  // Excluded before redact_all, which therefore passes over b.pdf. Its kept copy a.pdf is part of
  // the disclosure, so the build accepts the exclusion.
  exclude(ids["b.pdf"], "duplicate", ids["a.pdf"]);
  redact_all();
  // Only a truncation marker: no excluded_files block.
  c().jobs().set_excluded_files(job_id, Json::array({Json{{"kind", "truncated"}, {"total", 40}}}));
  // Validation never ran on this output: reported as skipped.
  m().conn->execute("UPDATE outputs SET validation_status = 'pending'");
  m().conn->commit();

  const fs::path letter = served.home.path() / "letter.PDF";
  // The first bytes decide, not the name: this file begins as a PDF does and is taken, with its
  // upper-case ending, while fake.pdf has the ending and is refused.
  testing::write_file(letter, "%PDF-1.4 not really a letter");
  const fs::path fake = served.home.path() / "fake.pdf";
  testing::write_file(fake, "Dear requester");
  EXPECT_EQ(build({{"cover_letter_path", fake.string()}}).second["detail"],
            "Cover letter must be a PDF — 'fake.pdf' is not. Convert it to PDF and try again.");
  auto [status, built] = build({{"cover_letter_path", letter.string()}});
  ASSERT_EQ(status, 200) << built.dump();
  EXPECT_EQ(fs::path(built["zip_path"].get<std::string>()).filename(), "Smith _ Jones_ SAR_disclosure.zip");

  const Json pack = pack_json();
  EXPECT_EQ(pack["cover_letter_included"], true);
  EXPECT_EQ(pack["excluded_files"], nullptr);
  EXPECT_EQ(pack["excluded_documents"]["count"], 1);
  EXPECT_EQ(pack["excluded_documents"]["documents"][0]["duplicate_of"], ids["a.pdf"]);
  EXPECT_EQ(pack["excluded_documents"]["note"],
            "1 was excluded by the operator: 1 a copy of another document in this disclosure. Each exclusion, with its "
            "reason and any note, is in audit/decisions.jsonl.");
  // Written because a document was excluded; a pack with none leaves this key out.
  EXPECT_EQ(pack["matter_total_documents"], 2);
  EXPECT_EQ(pack["documents"][0]["validation_status"], "skipped");
  EXPECT_EQ(pack["redaction_summary"]["validation_skipped"], 1);

  // A missing cover letter only warns.
  auto [again, warned] = build({{"cover_letter_path", (served.home.path() / "none.pdf").string()}});
  // A letter that is not there lets the build go on with a warning, unlike a file that is there
  // and is not a PDF.
  ASSERT_EQ(again, 200);
  EXPECT_EQ(warned["warnings"],
            Json({"Cover letter path not found, skipping: " + (served.home.path() / "none.pdf").string()}));
}

TEST_F(Pack, AnExclusionAndAPropagationReachThePackOnTheRecord) {
  matter({{"a.pdf", {plain_page("Janet Smith wrote to us."), plain_page("A copy went to Janet Smith.")}},
          {"b.pdf", {letter_page()}}});
  // b.pdf is taken out, its note withheld from the requester.
  for (const db::PageRecord& p : m().pages.list_by_document(ids["b.pdf"])) m().pages.mark_first_viewed(p.page_id);
  ok("POST", "/documents/" + ids["b.pdf"] + "/exclude" + q(),
     Json{{"reason", "other"},
          {"note", "Sent by the informant"},
          {"note_suppressed", true},
          {"suppression_justification", "Names the informant"}});
  // On a.pdf the operator boxes the name once; select similar raises page 2's.
  std::vector<int64_t> xs, ys, x2s, y2s;
  for (const detector::TextBlock& w : detector::text_layer_blocks(folder / "a.pdf", 1, 300)) {
    if (w.text != "Janet" && w.text != "Smith") continue;
    xs.push_back(w.x), ys.push_back(w.y), x2s.push_back(w.x + w.width), y2s.push_back(w.y + w.height);
  }
  ASSERT_EQ(xs.size(), 2u);
  const int64_t x = *std::min_element(xs.begin(), xs.end()), y = *std::min_element(ys.begin(), ys.end());
  const std::string page1 = m().pages.get_by_number(ids["a.pdf"], 1)->page_id;
  Json origin = ok("POST", "/review-actions",
                   Json{{"action_type", "add_candidate"},
                        {"job_id", job_id},
                        {"page_id", page1},
                        {"x", x},
                        {"y", y},
                        {"width", *std::max_element(x2s.begin(), x2s.end()) - x},
                        {"height", *std::max_element(y2s.begin(), y2s.end()) - y},
                        {"category", "person_name"}})["result"];
  Json similar = ok("POST", "/documents/" + ids["a.pdf"] + "/select-similar",
                    Json{{"job_id", job_id}, {"origin_candidate_id", origin["candidate_id"]}});
  ASSERT_EQ(similar["count"], 1);
  const std::string match = similar["created_candidate_ids"][0];
  reviewed(ids["a.pdf"]);
  redact_now(ids["a.pdf"]);
  c().jobs().update_status(job_id, db::MatterStatus::kCompleted);
  ASSERT_EQ(build().first, 200);

  const Json pack = pack_json();
  EXPECT_EQ(pack["excluded_documents"]["count"], 1);
  EXPECT_EQ(pack["excluded_documents"]["documents"][0]["reason"], "other");
  const fs::path zip =
      served.home.path() / "workspace" / job_id / "exports" / (job_id.substr(0, 8) + "_disclosure.zip");
  const std::string log =
      run_text({"unzip", "-p", zip.string(), job_id.substr(0, 8) + "_disclosure/audit/decisions.jsonl"});
  EXPECT_EQ(log.find("informant"), std::string::npos) << "neither the withheld note nor its justification travels";
  bool match_arrived = false, excluded = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const Json r = Json::parse(line);
    if (r["candidate_id"] == match && r["action_type"] == "add_candidate") {
      match_arrived = true;
      EXPECT_EQ(r["outcome"], "redacted");
      EXPECT_EQ(r["match_ignored_case"], false);
    }
    if (r["action_type"] == "exclude_document") {
      excluded = true;
      EXPECT_EQ(r["exclusion_reason"], "other");
      EXPECT_EQ(r["note_suppressed"], true);
      EXPECT_EQ(r["operator_reason"], nullptr);
    }
  }
  EXPECT_TRUE(match_arrived && excluded);
  // The justification stays in the Matter's own record.
  bool justified = false;
  for (const db::ActionRecord& r : m().reviews.list_by_job(job_id)) {
    if (r.action_type == "exclude_document") {
      justified = Json::parse(r.detail_json.value())["suppression_justification"] == "Names the informant";
    }
  }
  EXPECT_TRUE(justified);
}

TEST_F(Pack, ALegacyZipIsReportedUntilTheNextBuildReplacesIt) {
  matter({{"a.pdf", {letter_page()}}});
  redact_all();
  const fs::path exports = served.home.path() / "workspace" / job_id / "exports";
  fs::create_directories(exports);
  // Named with the full job id, where a build uses its first 8 characters.
  testing::write_file(exports / (job_id + "_disclosure.zip"), "an older pack");
  Json status = ok("GET", "/jobs/" + job_id + "/export-status");
  EXPECT_EQ(status["path"], (exports / (job_id + "_disclosure.zip")).string());
  // The length of the text written above, an older pack.
  EXPECT_EQ(status["size_bytes"], 13);
  EXPECT_EQ(status["delivered_path"], nullptr);
  ASSERT_EQ(build().first, 200);
  // The old name differs from the new one, so the build has to delete this file explicitly;
  // writing the new zip does not replace it.
  EXPECT_FALSE(fs::exists(exports / (job_id + "_disclosure.zip")));
  EXPECT_EQ(ok("GET", "/jobs/" + job_id + "/export-status")["path"],
            (exports / (job_id.substr(0, 8) + "_disclosure.zip")).string());
}

// The grounds the operator records on a box reach its manifest and the
// pack's counts by tag, and tell the same story as the decisions log.
// A converted image of three frames carries a note; the export preview shows it.
// A display name of 130 Cyrillic letters is 260 bytes: the delivered name is
// bounded to what the file system takes and keeps its ending.
TEST_F(Pack, ALongNameInAnotherScriptStillDelivers) {
  std::string name;
  // The two bytes are one letter in UTF-8, so 130 rounds give 260 bytes, over the 255 a file name
  // may have on common file systems.
  for (int i = 0; i < 130; ++i) name += "\xD0\x96";
  matter({{"a.pdf", {letter_page()}}}, name);
  redact_all();
  auto [status, answer] = build();
  ASSERT_EQ(status, 200) << answer.dump();
  const fs::path delivered = answer["zip_path"].get<std::string>();
  EXPECT_TRUE(fs::exists(delivered));
  // The ending takes 15 bytes, which leaves at most 240 for the name, or 120 of the 130 letters.
  EXPECT_LE(delivered.filename().string().size(), 255u);
  EXPECT_EQ(delivered.filename().string().rfind("\xD0\x96\xD0\x96", 0), 0u);
  EXPECT_TRUE(delivered.filename().string().ends_with("_disclosure.zip"));
}

// A delivery that fails after the pack was rebuilt leaves the revision row
// and the zip in the workspace agreeing.
TEST_F(Pack, AFailedDeliveryKeepsTheRecordedDigestTheWorkspaceZips) {
  matter({{"a.pdf", {letter_page()}}});
  redact_all();
  ASSERT_EQ(build().first, 200);
  const std::string first = m().pack_revisions.get(job_id)->text("bundle_sha256");
  // A plain file where the destination needs a folder, so creating the folder inside it fails
  // after the pack itself was rebuilt.
  testing::write_file(served.home.path() / "a-file", "not a folder");
  set_clock_source_for_testing([] {  // a later second: the rebuilt zip differs
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           2'000'000;
  });
  auto [status, answer] = build({{"dest_dir", (served.home.path() / "a-file" / "inside").string()}});
  // Put back right after the build, ahead of the assertions, so that later tests do not run with a
  // shifted clock.
  set_clock_source_for_testing(nullptr);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["detail"].get<std::string>().rfind("Could not write the pack to ", 0), 0u) << answer.dump();
  const fs::path retained =
      served.home.path() / "workspace" / job_id / "exports" / (job_id.substr(0, 8) + "_disclosure.zip");
  const std::string recorded = m().pack_revisions.get(job_id)->text("bundle_sha256");
  // Compared with the zip now in the workspace. The check below that the digest also differs from
  // the first one proves that the rebuild took place; otherwise the equality would hold trivially.
  EXPECT_EQ(recorded, sha256_file_hex(retained));
  EXPECT_NE(recorded, first);
}

TEST_F(Pack, ThePreviewShowsAConvertedDocumentsWarnings) {
  // The length is given because the bytes include zeros, at which a string built from a plain
  // literal would end.
  std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
  for (int i = 0; i < 3; ++i) {
    gif += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    gif += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: clear, index 0, end
  }
  gif += "\x3b";
  // Written before matter is called, which creates the Matter from the folder's content, so
  // wave.gif becomes a second document and redact_all redacts it too.
  testing::write_file(folder / "wave.gif", gif);
  matter({{"a.pdf", {letter_page()}}});
  redact_all();
  const Json preview = ok("GET", "/matters/" + job_id + "/disclosure-pack/preview");
  ASSERT_EQ(preview["conversion_warnings"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["conversion_warnings"][0]["filename"], "wave.gif");
  EXPECT_EQ(preview["conversion_warnings"][0]["warnings"],
            (Json{{{"message", "Multi-frame image flattened to 3 pages."}, {"severity", "note"}}}));
}

TEST_F(Pack, TheGroundsOfEachBoxReachItsManifestAndTheCountsByTag) {
  matter({{"a.pdf", {letter_page()}}});
  const std::string id = ids["a.pdf"];
  accepted_box(id, 1, engine::CandidateCategory::kPhone);
  accepted_box(id, 1, engine::CandidateCategory::kEmail);
  const std::vector<db::CandidateRecord> boxes = m().candidates.list_by_document(id);
  ASSERT_EQ(boxes.size(), 2u);
  ok("POST", "/review-actions",
     Json{{"action_type", "record_reason"},
          {"job_id", job_id},
          {"candidate_id", boxes[0].candidate_id},
          {"tags", {"pii_third_party"}},
          {"reason", "A neighbour's number"}});
  reviewed(id);
  redact_now(id);
  c().jobs().update_status(job_id, db::MatterStatus::kCompleted);
  ASSERT_EQ(build().first, 200);

  const fs::path root = served.home.path() / "unzipped";
  run_text({"unzip", "-q", (served.home.path() / "out" / "Smith SAR_disclosure.zip").string(), "-d", root.string()});
  const fs::path pack_root = root / (job_id.substr(0, 8) + "_disclosure");
  std::ifstream in(pack_root / "disclosure.json");
  const Json pack = Json::parse(in);
  const Json& document = pack["documents"][0];
  EXPECT_EQ(document["redactions_by_tag"], (Json{{"pii_third_party", 1}}));
  std::ifstream mf(pack_root / document["manifest_path"].get<std::string>());
  const Json entries = Json::parse(mf)["entries_by_page"]["1"];
  ASSERT_EQ(entries.size(), 2u);
  Json with_grounds;
  for (const Json& e : entries) {
    if (!e["tags"].empty()) with_grounds = e;
  }
  EXPECT_EQ(with_grounds["tags"], (Json{"pii_third_party"}));
  EXPECT_EQ(with_grounds["operator_reason"], "A neighbour's number");
  EXPECT_EQ(with_grounds["category"], "phone");
  // The decisions log records the same grounds.
  const std::string log = testing::read_file(pack_root / "audit" / "decisions.jsonl");
  EXPECT_NE(log.find("pii_third_party"), std::string::npos);
  EXPECT_NE(log.find("A neighbour's number"), std::string::npos);
}

TEST_F(Pack, ASecondBuildOfTheSameMatterIsRefusedWhileOneRuns) {
  matter({{"a.pdf", {letter_page()}}});
  redact_all();
  {
    // Takes the same claim a build takes, in place of a second request running at the same time.
    // It is released at the end of the block, after which the build succeeds.
    services::MatterClaims::Claim running = c().claims().try_claim(job_id, services::MatterWork::kPackBuild);
    ASSERT_TRUE(running);
    auto [status, answer] = build();
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer["detail"],
              "A disclosure pack for this Matter is already being built. Wait for it to finish, then try again.");
  }
  EXPECT_EQ(build().first, 200);
}

TEST_F(Pack, AHandoffMatterCarriesItsProvenanceOrIsRefused) {
  matter({{"a.pdf", {letter_page()}}});
  redact_all();
  const fs::path bundle = served.home.path() / "bundle.zip";
  // Turns the folder Matter into one from a handoff bundle by editing its row, so no bundle needs
  // to be imported. The path points to a zip that does not exist yet.
  c().conn().execute(
      "UPDATE jobs SET source_mode = 'handoff_bundle', source_path = ?, handoff_case_id = 'CASE-7', "
      "handoff_version = '2', handoff_bundle_sha256 = ? WHERE job_id = ?",
      {bundle.string(), std::string(64, 'b'), job_id});
  c().conn().commit();
  auto [refused, answer] = build();
  EXPECT_EQ(refused, 400);
  EXPECT_EQ(answer["detail"], "Handoff Matter is missing audit/handoff_provenance.json — cannot export without it.");

  const fs::path staging = served.home.path() / "staging";
  testing::write_file(staging / "handoff.json", R"({"case_id": "CASE-7", "records": 1})");
  // Written where the row's source_path points, so the same request now finds it.
  exporting::zip_folder(staging, "case-7", bundle);  // the manifest one folder down
  auto [status, built] = build();
  ASSERT_EQ(status, 200) << built.dump();
  const Json pack = pack_json();
  // The folder fields give way: local_folder_path is null and the values set on the row appear
  // instead.
  EXPECT_EQ(pack["source"], Json({{"type", "handoff_bundle"},
                                  {"local_folder_path", nullptr},
                                  {"handoff_version", "2"},
                                  {"case_id", "CASE-7"},
                                  {"handoff_bundle_sha256", std::string(64, 'b')}}));
  const fs::path zip =
      served.home.path() / "workspace" / job_id / "exports" / (job_id.substr(0, 8) + "_disclosure.zip");
  const Json provenance = Json::parse(
      run_text({"unzip", "-p", zip.string(), job_id.substr(0, 8) + "_disclosure/audit/handoff_provenance.json"}));
  EXPECT_EQ(provenance["case_id"], "CASE-7");
  // The bundle's handoff.json is carried over whole under manifest, beside the case id.
  EXPECT_EQ(provenance["manifest"], Json({{"case_id", "CASE-7"}, {"records", 1}}));
}

}  // namespace
}  // namespace velloran::api
