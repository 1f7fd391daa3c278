// Whose request a Matter answers: the data subject recorded at creation and
// replaced later, their items kept as theirs and other people's redacted as
// third parties', an operator's decision surviving a change of subject, and
// the subject carried through backup and restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// Tests compare this record whole with what the server returns, so the empty arrays belong to the
// expected answer too. The date of birth is in ISO form while the letter prints 07/03/1984, so a
// match depends on reading the printed date day first, as 7 March.
const Json kLeah = {{"name", "Leah Khan"},
                    {"other_names", Json::array()},
                    {"email_addresses", {"leah.khan@example.com"}},
                    {"phone_numbers", {"07912 345678"}},
                    {"addresses", {"14 Alder Close, Leeds LS6 2AB"}},
                    {"date_of_birth", "1984-03-07"},
                    {"references", Json::array()}};

// A letter about the subject that also names a third party with the same kinds of data.
fixtures::PageSpec letter() {
  fixtures::PageSpec p;
  // Each kind of data occurs once for the subject and once for the neighbour. The two mobile
  // numbers differ only in their last digit, 07912 345678 against 07912 345679, so a comparison
  // looser than the full number would mark the neighbour's as the subject's.
  p.text = {{72, 100, 11, "Dear Ms Khan,"},
            {72, 130, 11, "Leah Khan asked us on 2 May for her records. Her e-mail is leah.khan@example.com"},
            {72, 150, 11, "and her mobile is 07912 345678. Date of birth: 07/03/1984."},
            {72, 170, 11, "She lives at 14 Alder Close, Leeds LS6 2AB."},
            {72, 200, 11, "Her neighbour Tom Baker wrote to us from tom.baker@example.net and on 07912 345679."},
            {72, 220, 11, "He lives at 9 Elm Road, York YO1 7AA. Date of birth: 01/02/1990."}};
  return p;
}

// Each test gets a fresh fixture, and with it its own server and home folder. The helpers are
// meant to run in order: matter() creates the job and gives its id, detect() runs detection to its
// end, and boxes() reads the result.
class Subject : public ::testing::Test {
 protected:
  std::string matter(const Json& subject) {
    const fs::path folder = served.home.path() / "case";
    fixtures::write_pdf(folder / "letter.pdf", {{letter()}, "", "", ""});
    Json body{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}};
    // A null argument leaves the key out of the request altogether, which is how a test asks for a
    // Matter with no subject.
    if (!subject.is_null()) body["subject"] = subject;
    return served.ok("POST", "/jobs", body)["job_id"].get<std::string>();
  }
  void detect(const std::string& id) {
    // Only personal data detection is switched on, so signature and credential detection add no
    // boxes of their own. The helper may be called again on the same Matter, which is how a
    // changed subject takes effect.
    served.ok("POST", "/jobs/" + id + "/start-detection",
              Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
    EXPECT_EQ(served.wait_while(id, "detecting")["status"], "review");
  }
  std::pair<int, Json> put_subject(const std::string& id, const Json& subject) {
    // This goes through the raw client because callers expect refusals as well as successes.
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // status can still be checked.
    auto r = served.client().Put("/api/v1/jobs/" + id + "/subject", served.auth(), subject.dump(), "application/json");
    EXPECT_TRUE(r);
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  Json page(const std::string& id) {
    // The document id comes straight from the server's own container, in this process. The folder
    // holds a single PDF, so the first entry is the letter; at() throws if no document was
    // recorded.
    const std::string doc = served.app->container()->matter(id).documents.list_by_job(id).at(0).document_id;
    return served.ok("GET", "/documents/" + doc + "/pages/1?job_id=" + id);
  }
  // The page's boxes by their words.
  std::map<std::string, Json> boxes(const std::string& id) {
    std::map<std::string, Json> out;
    // The page is held in a named variable because looping over page(id)["candidates"] directly
    // would refer into a temporary that is gone before the loop body runs.
    const Json view = page(id);
    // The label is the map key, so of two boxes with the same words only the later one is kept.
    for (const Json& c : view["candidates"]) out[c["label"].get<std::string>()] = c;
    return out;
  }

  Served served;
};

TEST_F(Subject, TheSubjectsItemsAreKeptAsTheirsAndOtherPeoplesRedacted) {
  const std::string id = matter(kLeah);
  // Asked before detection runs, so this shows that creation alone records the subject.
  EXPECT_EQ(served.ok("GET", "/jobs/" + id + "/subject"), kLeah);
  detect(id);
  const std::map<std::string, Json> b = boxes(id);
  // Labels are the words as printed on the page, hence 07/03/1984 here and not the ISO date held
  // in the subject.
  const std::vector<std::string> theirs = {"leah.khan@example.com", "07912 345678", "07/03/1984",
                                           "14 Alder Close, Leeds LS6 2AB", "Leah Khan"};
  const std::vector<std::string> others = {"tom.baker@example.net", "07912 345679", "01/02/1990",
                                           "9 Elm Road, York YO1 7AA", "Tom Baker"};
  for (const std::string& label : theirs) {
    // This stops the test before at() could throw on a missing label, and prints the whole page to
    // show what was found instead.
    ASSERT_TRUE(b.count(label)) << label << " in " << page(id).dump();
    // Rejected means the box will not be redacted, so the subject's own data stays readable. The
    // array comparison on the next line requires exactly this one tag.
    EXPECT_EQ(b.at(label)["status"], "rejected") << label;
    EXPECT_EQ(b.at(label)["tags"], Json::array({"pii_personal"})) << label;
  }
  for (const std::string& label : others) {
    ASSERT_TRUE(b.count(label)) << label << " in " << page(id).dump();
    // Nobody has acted on these boxes, so the accepted status is detection's own verdict.
    EXPECT_EQ(b.at(label)["status"], "accepted") << label;
    EXPECT_EQ(b.at(label)["tags"], Json::array({"pii_third_party"})) << label;
  }
}

// One Matter passes through every stage here, and each stage builds on the last: no subject, an
// operator's decision, a subject set, then the subject narrowed. The map b is a snapshot and has
// to be read again after each detection.
TEST_F(Subject, AMatterWithoutASubjectIsAsBeforeAndAChangedSubjectNeverOverrulesTheOperator) {
  const std::string id = matter(nullptr);
  EXPECT_EQ(served.call("GET", "/jobs/" + id + "/subject").first, 404);
  detect(id);
  std::map<std::string, Json> b = boxes(id);
  for (const auto& [label, c] : b) EXPECT_EQ(c["tags"], Json::array()) << label;  // no answers without a subject
  // This is the starting point for the later checks: without a subject the address is to be
  // redacted, and it must change to rejected once the subject claims it.
  ASSERT_EQ(b.at("leah.khan@example.com")["status"], "accepted");

  // The operator decides the subject's phone number themself: redact it.
  served.ok("POST", "/review-actions",
            Json{{"action_type", "accept"}, {"job_id", id}, {"candidate_id", b.at("07912 345678")["candidate_id"]}});

  EXPECT_EQ(put_subject(id, Json{{"phone_numbers", {"not a number"}}}).first, 422);
  // A bare string where a list is expected is refused too, and the error's location has to lead to
  // the exact field.
  const auto [status, answer] = put_subject(id, Json{{"email_addresses", "leah.khan@example.com"}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer["detail"][0]["loc"], Json({"body", "subject", "email_addresses"})) << answer.dump();
  EXPECT_EQ(put_subject(id, kLeah).first, 200);
  EXPECT_EQ(boxes(id).at("leah.khan@example.com")["status"], "accepted");  // nothing moves until Detect

  detect(id);  // every document is detected already: only the marks move
  b = boxes(id);
  EXPECT_EQ(b.at("leah.khan@example.com")["status"], "rejected");
  EXPECT_EQ(b.at("leah.khan@example.com")["tags"], Json::array({"pii_personal"}));
  EXPECT_EQ(b.at("07912 345678")["status"], "accepted");  // the operator's decision stands
  // The number is the subject's, so without the operator's accept it would now be rejected and
  // tagged pii_personal. The accept carried no tags, and the second detection must not add one
  // either.
  EXPECT_EQ(b.at("07912 345678")["tags"], Json::array());
  EXPECT_EQ(b.at("tom.baker@example.net")["tags"], Json::array({"pii_third_party"}));

  // A subject without the e-mail address gives the box back to detection's own verdict.
  Json fewer = kLeah;
  // The name and the other details stay, so the Matter still has a subject. That is why the
  // address ends up tagged as a third party's, where the first run without a subject gave it no
  // tag at all.
  fewer["email_addresses"] = Json::array();
  EXPECT_EQ(put_subject(id, fewer).first, 200);
  detect(id);
  EXPECT_EQ(boxes(id).at("leah.khan@example.com")["status"], "accepted");
  EXPECT_EQ(boxes(id).at("leah.khan@example.com")["tags"], Json::array({"pii_third_party"}));
}

TEST_F(Subject, TheScheduleListsEveryRedactionWithItsGroundsAndWhoDecidedIt) {
  const std::string id = matter(kLeah);
  detect(id);
  const std::map<std::string, Json> b = boxes(id);
  // The reason contains a comma on purpose, so the CSV has to quote that field. The tag sent along
  // supplies the grounds shown in the schedule.
  served.ok("POST", "/review-actions",
            Json{{"action_type", "accept"},
                 {"job_id", id},
                 {"candidate_id", b.at("Tom Baker")["candidate_id"]},
                 {"tags", {"pii_third_party"}},
                 {"reason", "Neighbour, not party to the request"}});
  auto r = served.client().Get("/api/v1/jobs/" + id + "/redaction-schedule?format=csv", served.auth());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  std::vector<std::string> lines;
  std::istringstream in(r->body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The column headings are searched for, not assumed to be on the first line, and the rows are
  // counted from there.
  const auto header =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Document,"); });
  ASSERT_NE(header, lines.end()) << r->body;
  // The five third-party items are redacted; the subject's, kept, are not in it.
  ASSERT_EQ(lines.end() - header - 1, 5) << r->body;
  // The name stands before the neighbour's other details in the letter and is the first row. The
  // time of the decision cannot be known beforehand, so it is taken from the latest stored review
  // action. The closing \r remains because getline splits at \n only and the rows end in \r\n.
  EXPECT_EQ(header[1],
            "letter.pdf,1,Name,A third party's personal data,\"Neighbour, not party to the request\",The operator," +
                served.app->container()
                    ->matter(id)
                    .reviews.list_by_candidate(b.at("Tom Baker")["candidate_id"])
                    .back()
                    .created_at +
                ",No\r");
  // The operator has not touched this item, so its reason is empty, seen as two commas in a row,
  // and the decision is put down to detection.
  EXPECT_NE(header[2].find(",A third party's personal data,,Detection (not yet confirmed),"), std::string::npos)
      << header[2];
  EXPECT_EQ(r->body.find("tom.baker"), std::string::npos);  // never the redacted words

  auto x = served.client().Get("/api/v1/jobs/" + id + "/redaction-schedule?format=xlsx", served.auth());
  ASSERT_TRUE(x);
  EXPECT_EQ(x->status, 200);
  // An xlsx file is a zip archive, and those begin with the letters PK.
  EXPECT_EQ(x->body.substr(0, 2), "PK");
  EXPECT_EQ(served.call("GET", "/jobs/" + id + "/redaction-schedule?format=pdf").first, 422);
}

TEST_F(Subject, BackupAndRestoreKeepTheSubject) {
  const std::string id = matter(kLeah);
  // Creation may still be indexing the folder, so the backup waits until that is over.
  served.wait_while(id, "indexing");
  const Json b =
      served.ok("POST", "/matters/" + id + "/backup", Json{{"dest_dir", (served.home.path() / "backups").string()}});
  const Json r = served.ok("POST", "/backup/restore", Json{{"zip_path", b["path"]}});
  const std::string restored = r["new_job_id"].get<std::string>();
  // The original Matter is still on this server. A different id makes sure the next check reads
  // the restored copy and not the original.
  ASSERT_NE(restored, id);
  EXPECT_EQ(served.ok("GET", "/jobs/" + restored + "/subject"), kLeah);
}

}  // namespace
}  // namespace velloran::api
