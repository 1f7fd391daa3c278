// Copies and threads among a Matter's documents: a letter as Word, as PDF
// and as a scan grouped; two letters from one template left apart; a thread
// of e-mails (Internet and Outlook messages) with the quoted ones marked;
// excluding a reviewed document's exact copies; and a reviewed document's
// redactions applied to its scan where their words match.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "common/subprocess.h"
#include "detector/available_detectors.h"
#include "detector/ocr_engine.h"
#include "fixtures/compound_fixtures.h"
#include "fixtures/office_fixtures.h"
#include "fixtures/pdf_fixtures.h"
#include "services/duplicate_finder.h"
#include "services/job_service.h"
#include "services/redaction_service.h"
#include "services/service_container.h"
#include "support/served_api.h"
#include "support/test_support.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

const std::vector<std::string> kLetter = {
    "Dear Mr Okafor,",
    "Thank you for your letter of 3 March about the repairs to your flat.",
    "Our surveyor visited on 12 March and found damp in the bedroom wall.",
    "The work to treat the damp will begin on 2 April and take five days.",
    "Please make sure someone is at home to let the contractor in each morning.",
    "If the dates do not suit you, call the repairs team and we will rearrange.",
    "We are sorry for the trouble this has caused you and your family.",
    "Yours sincerely, Margaret Ellison, Housing Officer",
};

// A letter from the council's standard template, filled in for one tenant.
std::vector<std::string> template_letter(const std::string& name, const std::string& street, const std::string& date,
                                         const std::string& issue) {
  return {"Dear " + name + ",", "Your tenancy at " + street + " is due for its annual inspection on " + date + ".",
          "At the last visit we noted " + issue + ", which we will check again.",
          "Please let us know within ten days if the date does not suit you.", "Yours sincerely, the Tenancy Team"};
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string eml(const std::string& id, const std::string& in_reply_to, const std::string& from, const std::string& to,
                const std::string& subject, const std::string& date, const std::string& body) {
  std::string out = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date + "\r\n";
  if (!id.empty()) out += "Message-ID: <" + id + ">\r\n";
  if (!in_reply_to.empty()) out += "In-Reply-To: <" + in_reply_to + ">\r\nReferences: <" + in_reply_to + ">\r\n";
  return out + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

std::string quoted(const std::string& body) {
  std::string out;
  size_t start = 0;
  while (start <= body.size()) {
    const size_t end = body.find('\n', start);
    out += "> " + body.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A Matter of the folder's files with personal data detected (scans read
// by OCR), and its documents' ids by file name.
std::pair<std::string, std::map<std::string, std::string>> detected_matter(Served& served, const fs::path& folder) {
  const std::string job = served.folder_matter(folder);
  served.ok("POST", "/jobs/" + job + "/start-detection",
            Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  EXPECT_EQ(served.wait_while(job, "detecting")["status"], "review");
  std::map<std::string, std::string> ids;
  for (const db::DocumentRecord& d : served.app->container()->matter(job).documents.list_by_job(job))
    ids[d.filename] = d.document_id;
  return {job, ids};
}

class Duplicates : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = served.home.path() / "request";
    std::string docx_body;
    for (const std::string& line : kLetter) docx_body += fixtures::docx_paragraph(line);
    fixtures::write_docx(folder / "letter.docx", docx_body);
    fixtures::write_pdf(folder / "letter.pdf", {{fixtures::lines_page(kLetter, false)}, "", "", ""});
    fs::copy_file(folder / "letter.pdf", folder / "letter (copy).pdf");
    fixtures::write_pdf(folder / "letter-scan.pdf", {{fixtures::lines_page(kLetter, true)}, "", "", ""});
    fixtures::write_pdf(
        folder / "inspection-khan.pdf",
        {{fixtures::lines_page(template_letter("Ms Khan", "14 Alder Close", "4 June", "a loose stair rail"), false)},
         "",
         "",
         ""});
    fixtures::write_pdf(
        folder / "inspection-price.pdf",
        {{fixtures::lines_page(template_letter("Mr Price", "9 Elm Road", "11 June", "mould around the bathroom window"),
                               false)},
         "",
         "",
         ""});

    const std::string b1 = "Hello, the boiler in my flat stopped working on Monday.\nCan someone come this week?";
    const std::string b2 = "We can send an engineer on Thursday morning.\n\n" + quoted(b1);
    const std::string b3 = "Thursday is fine, I will be in from eight.\n\n" + quoted(b2);
    const std::string b4 = "Noted, the engineer will call ahead.\n\n" + quoted(b3);
    const std::string b5 = "The engineer fixed the boiler today.\n\n" + quoted(b4);
    const std::string tenant = "Sam Okafor <sam.okafor@example.com>";
    const std::string office = "Repairs <repairs@council.example>";
    write_file(folder / "mail/1.eml",
               eml("m1@example.com", "", tenant, office, "Boiler broken", "Mon, 3 Mar 2025 09:00:00 +0000", b1));
    write_file(folder / "mail/2.eml", eml("m2@council.example", "m1@example.com", office, tenant, "RE: Boiler broken",
                                          "Mon, 3 Mar 2025 11:00:00 +0000", b2));
    write_file(folder / "mail/3.eml", eml("m3@example.com", "m2@council.example", tenant, office,
                                          "Re: RE: Boiler broken", "Mon, 3 Mar 2025 12:00:00 +0000", b3));
    // No ids at all: it meets its thread by subject and the people in it.
    write_file(folder / "mail/4.eml",
               eml("", "", office, tenant, "Re: Boiler broken", "Tue, 4 Mar 2025 08:00:00 +0000", b4));
    write_file(folder / "mail/5.msg",
               fixtures::build_msg("RE: Boiler broken", "Repairs", "repairs@council.example", b5, {},
                                   {{0x1035, "<m5@council.example>"}, {0x1042, "<m3@example.com>"}}));
    std::tie(job, ids) = detected_matter(served, folder);
  }

  Json groups() { return served.ok("GET", "/jobs/" + job + "/duplicates")["groups"]; }
  std::set<std::string> names(const Json& group) {
    std::set<std::string> out;
    for (const Json& d : group["documents"]) out.insert(d["filename"].get<std::string>());
    return out;
  }
  Json group_of(const std::string& kind, const std::string& filename) {
    for (const Json& g : groups()) {
      if (g["kind"] == kind && names(g).count(filename)) return g;
    }
    return nullptr;
  }
  void review(const std::string& filename) {
    served.ok("GET", "/documents/" + ids.at(filename) + "/pages/1?job_id=" + job);
    served.ok("POST", "/documents/" + ids.at(filename) + "/complete?job_id=" + job);
  }

  Served served;
  fs::path folder;
  std::string job;
  std::map<std::string, std::string> ids;
};

TEST_F(Duplicates, CopiesAndThreadsAreGroupedWithTheMeasureThatPlacedThem) {
  ASSERT_EQ(ids.size(), 11u);
  const Json exact = group_of("exact", "letter.pdf");
  ASSERT_TRUE(exact.is_object()) << groups().dump(1);
  EXPECT_TRUE(names(exact).count("letter (copy).pdf"));
  // Whichever of the two byte-identical files comes first, the other is
  // placed by its file; the Word file by its words.
  for (const Json& d : exact["documents"]) {
    if (d["measure"] == "first") continue;
    const std::string name = d["filename"].get<std::string>();
    EXPECT_EQ(d["measure"], name == "letter.docx" ? "same_text" : "identical_file") << exact.dump(1);
  }
  // The Word file, its PDF and its scan (read by OCR) resemble as one group.
  const Json near = group_of("near", "letter-scan.pdf");
  ASSERT_TRUE(near.is_object()) << groups().dump(1);
  const std::set<std::string> in_near = names(near);
  EXPECT_TRUE(in_near.count("letter.pdf") || in_near.count("letter (copy).pdf")) << near.dump(1);
  const Json word =
      group_of("exact", "letter.docx").is_object() ? group_of("exact", "letter.docx") : group_of("near", "letter.docx");
  ASSERT_TRUE(word.is_object()) << groups().dump(1);
  EXPECT_TRUE(names(word).count("letter.pdf") || names(word).count("letter-scan.pdf")) << word.dump(1);
  for (const Json& d : near["documents"]) EXPECT_GE(d["resemblance"].get<double>(), 0.9) << near.dump(1);

  // Two letters of one template are not copies.
  for (const Json& g : groups()) {
    const std::set<std::string> n = names(g);
    EXPECT_FALSE(n.count("inspection-khan.pdf") && n.count("inspection-price.pdf")) << g.dump(1);
  }

  // One thread of five messages in the order they were sent; each quoted
  // whole by a later one is contained, the last is not.
  const Json thread = group_of("thread", "1.eml");
  ASSERT_TRUE(thread.is_object()) << groups().dump(1);
  ASSERT_EQ(thread["documents"].size(), 5u) << thread.dump(1);
  const std::vector<std::string> order = {"1.eml", "2.eml", "3.eml", "4.eml", "5.msg"};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(thread["documents"][i]["filename"], order[i]) << thread.dump(1);
    EXPECT_EQ(thread["documents"][i]["contained"], i + 1 < order.size()) << thread.dump(1);
  }
  EXPECT_EQ(thread["documents"][3]["measure"], "subject_participants");
  EXPECT_EQ(thread["documents"][4]["measure"], "message_id");

  // A Matter from before copies were looked for is looked through when its
  // copies are first asked for (text layers only: the scan waits for OCR).
  db::DeferredCommitConnection& conn = *served.app->container()->matter(job).conn;
  for (const char* table : {"duplicate_members", "duplicate_groups", "document_sketches"})
    conn.execute(std::string("DELETE FROM ") + table);
  conn.commit();
  EXPECT_TRUE(group_of("exact", "letter.pdf").is_object()) << groups().dump(1);
  EXPECT_EQ(group_of("thread", "1.eml")["documents"].size(), 5u);
  EXPECT_FALSE(group_of("near", "letter-scan.pdf").is_object());
}

// A detection run sketches each scan as it reads it, while OCR's words for
// it are at hand; the pass at the run's end then reads none of it by OCR
// again, however long the run was.
TEST(DuplicateSketches, AScanSketchedAsItIsReadIsNotReadByOcrAgainAtTheEnd) {
  testing::TempDir home;
  const fs::path folder = home.path() / "request";
  fixtures::write_pdf(folder / "letter.pdf", {{fixtures::lines_page(kLetter, false)}, "", "", ""});
  fixtures::write_pdf(folder / "letter-scan.pdf", {{fixtures::lines_page(kLetter, true)}, "", "", ""});
  auto ocr = std::make_shared<detector::OcrEngine>();
  services::ServiceContainer c(home.path() / "registry.db", home.path() / "workspace", engine::EngineConfig{},
                               detector::available_detectors(ocr));
  const std::string job = c.job_service().create_job({folder.string()}).matter.job_id;
  services::MatterRepos& m = c.matter(job);
  std::map<std::string, db::DocumentRecord> by_name;
  for (const db::DocumentRecord& d : m.documents.list_by_job(job)) by_name.emplace(d.filename, d);
  services::DuplicateFinder& finder = c.duplicate_finder();

  // Creation sketched the typed letter from its text layer; the scan waits for OCR.
  EXPECT_EQ(finder.awaiting_ocr(m, job), std::set<std::string>{by_name.at("letter-scan.pdf").document_id});
  finder.sketch_now(m, job, by_name.at("letter-scan.pdf"), 300);
  EXPECT_TRUE(finder.awaiting_ocr(m, job).empty());

  ocr->cache().clear();  // as after a run whose reading has moved far past the scan
  const size_t runs = ocr->runs();
  const services::DuplicateFinder::Summary found = finder.find(job, 300);
  EXPECT_EQ(ocr->runs(), runs);
  EXPECT_EQ(found.sketched, 0);
  ASSERT_EQ(found.groups, 1);  // the scan joined its letter by the words OCR read
}

TEST_F(Duplicates, AReviewedDocumentsExactCopiesAreExcludedAsCopiesOnce) {
  const Json exact = group_of("exact", "letter.pdf");
  ASSERT_TRUE(exact.is_object()) << groups().dump(1);
  const std::string path = "/jobs/" + job + "/duplicates/" + exact["group_id"].get<std::string>() + "/exclude-copies";
  auto [status, answer] = served.call("POST", path, Json{{"kept_document_id", ids.at("letter.pdf")}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["refusal"], "unreviewed") << answer.dump();

  review("letter.pdf");
  // The Word file holds the same words, which cannot show a stamp or a
  // note: it is excluded as a copy only once its pages have been seen.
  std::tie(status, answer) = served.call("POST", path, Json{{"kept_document_id", ids.at("letter.pdf")}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["refusal"], "pages_not_viewed") << answer.dump();
  EXPECT_FALSE(served.ok("GET", "/documents/" + ids.at("letter (copy).pdf") + "?job_id=" + job)["excluded_at"]
                   .is_string());  // nothing was excluded by the refused act

  served.ok("GET", "/documents/" + ids.at("letter.docx") + "/pages/1?job_id=" + job);
  const Json done = served.ok("POST", path, Json{{"kept_document_id", ids.at("letter.pdf")}});
  EXPECT_EQ(std::set<std::string>(done["excluded_document_ids"].begin(), done["excluded_document_ids"].end()),
            (std::set<std::string>{ids.at("letter (copy).pdf"), ids.at("letter.docx")}))
      << done.dump();
  const Json copy = served.ok("GET", "/documents/" + ids.at("letter (copy).pdf") + "?job_id=" + job);
  EXPECT_EQ(copy["exclusion_reason"], "duplicate") << copy.dump();
  EXPECT_EQ(copy["exclusion_duplicate_of"], ids.at("letter.pdf"));

  std::tie(status, answer) = served.call("POST", path, Json{{"kept_document_id", ids.at("letter.pdf")}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["refusal"], "already_decided") << answer.dump();
}

TEST_F(Duplicates, AReviewedDocumentsRedactionsReachItsScanWhereTheWordsMatch) {
  const Json near = group_of("near", "letter-scan.pdf");
  ASSERT_TRUE(near.is_object()) << groups().dump(1);
  const std::string from = names(near).count("letter.pdf") ? "letter.pdf" : "letter (copy).pdf";
  // The operator boxes the officer's name on the typed letter and reviews it.
  const Json view = served.ok("GET", "/documents/" + ids.at(from) + "/pages/1?job_id=" + job);
  const std::string page_id = view["page_id"].get<std::string>();
  Json body{{"action_type", "add_candidate"},
            {"job_id", job},
            {"page_id", page_id},
            {"category", "person_name"},
            {"label", "Margaret Ellison"},
            {"x", 0},
            {"y", 0},
            {"width", 10},
            {"height", 10}};
  // Where the name is drawn: the words of the last line, at 300 dpi.
  const double dpi = 300.0 / 72.0;
  body["x"] = static_cast<int64_t>((72 + 12 * 9.3) * dpi);  // past "Yours sincerely, "
  body["y"] = static_cast<int64_t>((100 + 24 * 7 - 12) * dpi);
  body["width"] = static_cast<int64_t>(12 * 9.6 * dpi);
  body["height"] = static_cast<int64_t>(17 * dpi);
  const Json added = served.ok("POST", "/review-actions", body);
  served.ok("POST", "/review-actions",
            Json{{"action_type", "accept"}, {"job_id", job}, {"candidate_id", added["result"]["candidate_id"]}});
  const std::string path = "/jobs/" + job + "/duplicates/" + near["group_id"].get<std::string>() + "/apply-decisions";
  const Json request{{"from_document_id", ids.at(from)}, {"to_document_id", ids.at("letter-scan.pdf")}};
  EXPECT_EQ(served.call("POST", path, request).first, 409);  // not reviewed yet
  served.ok("POST", "/documents/" + ids.at(from) + "/complete?job_id=" + job);

  const Json applied = served.ok("POST", path, request);
  EXPECT_EQ(applied["pages_for_review"], Json::array()) << applied.dump();
  // Every redaction of the original, the operator's and detection's alike,
  // is on the scan where the scan draws the same words, and redacts there.
  const Json original = served.ok("GET", "/documents/" + ids.at(from) + "/pages/1?job_id=" + job);
  const Json scan = served.ok("GET", "/documents/" + ids.at("letter-scan.pdf") + "/pages/1?job_id=" + job);
  const std::set<std::string> created(applied["created_candidate_ids"].begin(), applied["created_candidate_ids"].end());
  int64_t redactions = 0;
  for (const Json& o : original["candidates"]) {
    if (o["status"] != "accepted" && o["status"] != "resized") continue;
    ++redactions;
    bool found = false;
    for (const Json& c : scan["candidates"]) {
      if (!created.count(c["candidate_id"].get<std::string>())) continue;
      if (std::abs(c["bbox_px"]["y"].get<double>() - o["bbox_px"]["y"].get<double>()) > 40.0) continue;
      if (std::abs(c["bbox_px"]["x"].get<double>() - o["bbox_px"]["x"].get<double>()) > 60.0) continue;
      found = true;
      EXPECT_EQ(c["status"], "accepted");
      EXPECT_EQ(c["category"], o["category"]);
    }
    EXPECT_TRUE(found) << o.dump() << " not applied in " << scan.dump(1);
  }
  EXPECT_GE(redactions, 2);  // the operator's name box and detection's own
  EXPECT_EQ(applied["boxes_applied"].get<int64_t>(), redactions) << applied.dump();

  // Redacted, the scan's own pixels no longer show the words boxed on the
  // original: read back through OCR, as a person would read the page.
  // Boxes another document placed keep its page out of the document sweep:
  // the operator completes the page they looked at.
  const Json swept = served.ok("POST", "/documents/" + ids.at("letter-scan.pdf") + "/complete?job_id=" + job);
  EXPECT_EQ(swept["pages_withheld_changed_elsewhere"], 1) << swept.dump();
  served.ok("POST", "/pages/" + scan["page_id"].get<std::string>() + "/complete?job_id=" + job);
  ASSERT_EQ(served.ok("GET", "/documents/" + ids.at("letter-scan.pdf") + "?job_id=" + job)["status"], "reviewed");
  services::ServiceContainer& c = *served.app->container();
  c.redaction_service().build_manifest(job, ids.at("letter-scan.pdf"));
  const std::string output_id = c.redaction_service().apply_redaction(job, ids.at("letter-scan.pdf"), 300).output_id;
  auto png = served.client().Get("/api/v1/outputs/" + output_id + "/render/1?job_id=" + job, served.auth());
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200);
  const fs::path image = served.home.path() / "scan-redacted.png";
  testing::write_file(image, png->body);
  const ProcessResult ocr = run_process({"tesseract", image.string(), "-"}, "", std::chrono::seconds(60));
  ASSERT_EQ(ocr.exit_code, 0) << ocr.err;
  EXPECT_NE(ocr.out.find("surveyor"), std::string::npos) << ocr.out;  // the rest is still legible
  EXPECT_EQ(ocr.out.find("Ellison"), std::string::npos) << ocr.out;
  EXPECT_EQ(ocr.out.find("Okafor"), std::string::npos) << ocr.out;

  // Applying twice would box the words twice: refused.
  auto [status, answer] = served.call("POST", path, request);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["detail"]["refusal"], "already_decided") << answer.dump();
}

}  // namespace
}  // namespace velloran::api

namespace velloran::api {
namespace {

// A letter and its scan, the operator's own box on the letter; whether the
// scan took the letter's redactions decides what the pack says of the pair.
class CopiesInThePack : public ::testing::Test {
 protected:
  // The pack's warnings and README of a Matter whose scan was, or was not,
  // given the letter's redactions.
  std::pair<Json, std::string> pack(const std::string& name, bool applied) {
    const fs::path folder = served.home.path() / name;
    fixtures::write_pdf(folder / "letter.pdf", {{fixtures::lines_page(kLetter, false)}, "", "", ""});
    fixtures::write_pdf(folder / "letter-scan.pdf", {{fixtures::lines_page(kLetter, true)}, "", "", ""});
    const auto [job, ids] = detected_matter(served, folder);
    const Json letter = served.ok("GET", "/documents/" + ids.at("letter.pdf") + "/pages/1?job_id=" + job);
    const double dpi = 300.0 / 72.0;
    const Json added = served.ok("POST", "/review-actions",
                                 Json{{"action_type", "add_candidate"},
                                      {"job_id", job},
                                      {"page_id", letter["page_id"]},
                                      {"category", "person_name"},
                                      {"label", "Margaret Ellison"},
                                      {"x", static_cast<int64_t>((72 + 12 * 9.3) * dpi)},
                                      {"y", static_cast<int64_t>((100 + 24 * 7 - 12) * dpi)},
                                      {"width", static_cast<int64_t>(12 * 9.6 * dpi)},
                                      {"height", static_cast<int64_t>(17 * dpi)}});
    served.ok("POST", "/review-actions",
              Json{{"action_type", "accept"}, {"job_id", job}, {"candidate_id", added["result"]["candidate_id"]}});
    served.ok("POST", "/documents/" + ids.at("letter.pdf") + "/complete?job_id=" + job);
    const Json scan = served.ok("GET", "/documents/" + ids.at("letter-scan.pdf") + "/pages/1?job_id=" + job);
    if (applied) {
      const Json near = served.ok("GET", "/jobs/" + job + "/duplicates")["groups"][0];
      EXPECT_EQ(near["kind"], "near") << near.dump();
      served.ok("POST", "/jobs/" + job + "/duplicates/" + near["group_id"].get<std::string>() + "/apply-decisions",
                Json{{"from_document_id", ids.at("letter.pdf")}, {"to_document_id", ids.at("letter-scan.pdf")}});
    }
    served.ok("POST", "/pages/" + scan["page_id"].get<std::string>() + "/complete?job_id=" + job);
    served.ok("POST", "/jobs/" + job + "/apply-redaction");
    EXPECT_EQ(served.wait_while(job, "redacting")["status"], "completed");
    const fs::path dest = served.home.path() / (name + " pack");
    const Json built = served.ok("POST", "/matters/" + job + "/disclosure-pack",
                                 Json{{"dest_dir", dest.string()}, {"operator_name", "A. Clerk"}});
    const ProcessResult readme =
        run_process({"unzip", "-p", built["zip_path"].get<std::string>(), "*/README.md"}, "", std::chrono::seconds(30));
    EXPECT_EQ(readme.exit_code, 0) << readme.err;
    return {built["warnings"], readme.out};
  }

  Served served;
};

TEST_F(CopiesInThePack, ACopyDisclosedWithFewerRedactionsThanItsOriginalIsFlaggedAndNeverClaimedCarried) {
  const auto [weak_warnings, weak_readme] = pack("weak", false);
  ASSERT_EQ(weak_warnings.size(), 1u) << weak_warnings.dump(1);
  EXPECT_EQ(weak_warnings[0],
            "letter-scan.pdf is a copy of letter.pdf but lacks 1 redaction where the same words stand in it. Review "
            "it before sending: a copy must not be redacted less than its original.");
  EXPECT_NE(weak_readme.find("## Copies and e-mail threads"), std::string::npos) << weak_readme;
  EXPECT_NE(weak_readme.find("- Near-duplicates (2 documents): `letter.pdf` and `letter-scan.pdf` are disclosed."),
            std::string::npos)
      << weak_readme;

  const auto [warnings, readme] = pack("carried", true);
  EXPECT_EQ(warnings, Json::array()) << warnings.dump(1);
  EXPECT_NE(readme.find("- Near-duplicates (2 documents): `letter.pdf` and `letter-scan.pdf` are disclosed, each "
                        "redacted at least where the others are on the same words."),
            std::string::npos)
      << readme;
}

}  // namespace
}  // namespace velloran::api
