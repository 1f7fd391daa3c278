// The pack verifier on a pack built here through the API (a redacted letter,
// a clean note, an excluded document and a decisions log): the pack verifies,
// and each fault made on a copy of it, the way someone altering a delivered
// pack would make it (rezipped, digests left or brought in line), is named
// with its file and reason, from the library and from the command alike.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <sstream>
#include <thread>

#include "app/verify_command.h"
#include "common/hash.h"
#include "common/resources.h"
#include "export/pack_verifier.h"
#include "export/pack_zip.h"
#include "fixtures/office_fixtures.h"
#include "fixtures/pdf_fixtures.h"
#include "parsers/zip_reader.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using exporting::PackVerification;
using testing::Served;

fixtures::PageSpec page_of(std::vector<std::string> lines) {
  fixtures::PageSpec p;
  double y = 100;
  for (std::string& line : lines) p.text.push_back({72, (y += 40), 12, std::move(line)});
  return p;
}

// One pack, built once for the suite: building it takes a detection and a
// redaction run.
class PackVerify : public ::testing::Test {
 protected:
  // Drives the job through the API in the order a person would: create, detect, judge every page,
  // redact, build the pack. Each stage works on what the one before left behind, so the two long
  // runs are waited out before the next request is sent. The figures expected by the first test
  // come straight from the documents written here.
  static void SetUpTestSuite() {
    served_ = new Served;
    const fs::path folder = served_->home.path() / "case";
    // Page 1 holds one email address and one phone number and page 2 holds neither, so the pack
    // should show two redactions on a single redacted page.
    fixtures::write_pdf(folder / "letter.pdf", {{page_of({"Please write to jo.smith@example.org about the claim.",
                                                          "Or call my mobile 07912 345678 after lunch."}),
                                                 page_of({"Nothing personal on this page."})},
                                                "",
                                                "",
                                                ""});
    fixtures::write_pdf(folder / "note.pdf", {{page_of({"A note with nothing to redact."})}, "", "", ""});
    fixtures::write_pdf(folder / "spare.pdf", {{page_of({"Minutes of a meeting about the car park."})}, "", "", ""});
    const Json created = ok("POST", "/jobs",
                            Json{{"job_type", "redaction"},
                                 {"source_mode", "local_folder"},
                                 {"source_path", folder.string()},
                                 {"matter_name", "Smith SAR"}});
    const std::string job = created["job_id"];
    services::MatterRepos& m = served_->app->container()->matter(job);
    // Requests name a document by its id, so the ids are looked up by the file names written
    // above.
    std::map<std::string, std::string> ids;
    for (const db::DocumentRecord& d : m.documents.list_by_job(job)) ids[d.filename] = d.document_id;
    ok("POST", "/jobs/" + job + "/start-detection",
       Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
    wait_while(job, "detecting");
    ok("GET", "/documents/" + ids["spare.pdf"] + "/pages/1?job_id=" + job);  // read before it is judged
    ok("POST", "/documents/" + ids["spare.pdf"] + "/exclude?job_id=" + job,
       Json{{"reason", "not_requester_personal_data"}});
    // spare.pdf is left out because it has just been excluded; the other two must have every page
    // judged before redaction is applied.
    for (const char* file : {"letter.pdf", "note.pdf"}) {
      for (const db::PageRecord& p : m.pages.list_by_document(ids[file])) {
        const std::string page_id = p.page_id;
        ok("GET", "/documents/" + ids[file] + "/pages/" + std::to_string(p.page_number) + "?job_id=" + job);
        // A page with candidates has them all accepted and is then completed, while a page without
        // any is confirmed clear. These are different requests, so the choice is made from what
        // detection stored for the page.
        if (!m.candidates.list_by_page(page_id).empty()) {
          ok("POST", "/review-actions",
             Json{{"action_type", "accept_all_page"}, {"job_id", job}, {"page_id", page_id}});
          ok("POST", "/pages/" + page_id + "/complete?job_id=" + job);
        } else {
          ok("POST", "/pages/" + page_id + "/confirm-clear?job_id=" + job);
        }
      }
    }
    ok("POST", "/jobs/" + job + "/apply-redaction");
    wait_while(job, "redacting");
    const Json built =
        ok("POST", "/matters/" + job + "/disclosure-pack", Json{{"dest_dir", (served_->home.path() / "out").string()}});
    pack_ = new fs::path(built["zip_path"].get<std::string>());
    // root() reads the pack through pack_, so pack_ has to be set before this line.
    const Json manifest = Json::parse(exporting::read_zip_member(*pack_, root() + "/disclosure.json"));
    for (const Json& d : manifest["documents"]) {
      // The path is taken from disclosure.json instead of being spelled out here. It is relative
      // to the pack's root folder, which is the form member() and relist() expect.
      if (d["original_filename"] == "letter.pdf") letter_ = new std::string(d["redacted_path"].get<std::string>());
    }
    ASSERT_NE(letter_, nullptr);
  }
  static void TearDownTestSuite() {
    delete pack_;
    delete letter_;
    delete served_;
  }

  static Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return served_->ok(method, path, body);
  }
  // Waits until the job leaves the `busy` status, then fails with the whole row if it ended as
  // failed. It returns void because ASSERT_NE leaves the function with a plain return.
  static void wait_while(const std::string& job, const std::string& busy) {
    const Json row = served_->wait_while(job, busy);
    ASSERT_NE(row["status"], "failed") << row.dump();
  }

  static PackVerification verify(const fs::path& zip) {
    return exporting::verify_pack(zip, contracts_dir() / "disclosure.schema.v1.json");
  }
  // The pack's members, in order, as (name, bytes).
  static fixtures::Parts members() {
    // Reads the pack afresh on every call, so each caller gets its own copy to alter and the
    // shared pack stays as it was built.
    ingestion::ZipReader zip(*pack_);
    fixtures::Parts parts;
    for (size_t i = 0; i < zip.members().size(); ++i) {
      parts.emplace_back(zip.members()[i].name, zip.read_all(i, UINT64_MAX));
    }
    return parts;
  }
  // Takes the first path component of the first member's name: "a/b/c.pdf" gives "a". It needs a
  // pack with at least one member, and it reads the whole pack each time, so a test that needs the
  // name often should keep it.
  static std::string root() { return fs::path(members().front().first).begin()->string(); }

  // Shared by every test in the suite and null until SetUpTestSuite fills them. The tests must
  // treat them as read-only, since a change would carry over into the next test.
  static inline Served* served_ = nullptr;
  static inline fs::path* pack_ = nullptr;
  static inline std::string* letter_ = nullptr;  // the redacted letter's path in the pack
};

// Finds a member by its path below the root folder and returns a reference, so assigning to the
// result edits `parts` itself. The first match wins, and the added slash keeps "disclosure.json"
// from matching a name such as "old-disclosure.json". Do not hold the reference while members are
// added or removed. A missing member throws, so a fault cannot quietly miss its target.
std::string& member(fixtures::Parts& parts, const std::string& relative) {
  for (auto& [name, bytes] : parts) {
    if (name.size() > relative.size() && name.ends_with("/" + relative)) return bytes;
  }
  throw std::runtime_error("no member " + relative);
}

// Splits at line feeds and drops them; a final line feed gives no empty last line. Together with
// joined(), "a\nb\n" becomes {"a", "b"} and then "a\nb\n" again, so the log tests change nothing
// but the lines they mean to. Text without a final line feed would gain one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// disclosure.json with one document's digest brought in line with new bytes,
// as someone covering an edit would.
void relist(fixtures::Parts& parts, const std::string& path, const std::string& bytes) {
  Json pack = Json::parse(member(parts, "disclosure.json"));
  for (Json& d : pack["documents"]) {
    // A path that is not listed changes no digest. `bytes` may refer to a member of `parts`, as
    // the callers have it, because only the text of disclosure.json is assigned to below.
    if (d["redacted_path"] == path) d["redacted_sha256"] = sha256_hex(bytes);
  }
  member(parts, "disclosure.json") = pack.dump(2);
}

// The manifest of the document at `path` replaced by `manifest`, its digest
// brought in line.
void relist_manifest(fixtures::Parts& parts, const std::string& path, const std::string& bytes) {
  Json pack = Json::parse(member(parts, "disclosure.json"));
  for (Json& d : pack["documents"]) {
    if (d["redacted_path"] != path) continue;
    // The document's own entry says where its manifest lies. The member and its digest are changed
    // together, so that the verifier has to judge the manifest by its content and not by a
    // mismatch.
    member(parts, d["manifest_path"].get<std::string>()) = bytes;
    d["manifest_sha256"] = sha256_hex(bytes);
  }
  member(parts, "disclosure.json") = pack.dump(2);
}
void relist_manifest(fixtures::Parts& parts, const std::string& path, const Json& manifest) {
  // dump() gives a std::string, which selects the overload above, so this does not call itself.
  relist_manifest(parts, path, manifest.dump(2));
}

TEST_F(PackVerify, APackBuiltHereVerifiesAndSaysWhatItHolds) {
  const PackVerification v = verify(*pack_);
  // The problems are printed before the assertion below ends the test, so a failure says what was
  // wrong and not just that something was.
  for (const auto& p : v.problems) ADD_FAILURE() << p.file << ": " << p.reason;
  ASSERT_TRUE(v.verified());
  // This must be an ASSERT: the checks are read by index below, and a shorter list would be read
  // past its end.
  ASSERT_EQ(v.checks.size(), 6u);
  for (const auto& c : v.checks) EXPECT_TRUE(c.passed) << c.name << ": " << c.detail;
  EXPECT_EQ(v.checks[0].detail, "9 members, all under " + root() + "/");
  EXPECT_EQ(v.checks[2].detail, "6 listed files are present and match their SHA-256 digests");
  // The note has a redacted PDF too, though nothing in it was redacted, so two PDFs are counted
  // but just the letter's first page.
  EXPECT_EQ(v.checks[5].detail, "1 redacted page in 2 redacted PDFs carries no text layer");
  EXPECT_EQ(v.summary.matter_name, "Smith SAR");
  // The letter and the note; the excluded document is counted in summary.excluded instead. The
  // pages are the letter's two and the note's one.
  EXPECT_EQ(v.summary.documents, 2);
  EXPECT_EQ(v.summary.pages, 3);
  EXPECT_EQ(v.summary.pages_rasterised, 1);
  EXPECT_EQ(v.summary.redactions, 2);
  EXPECT_EQ(v.summary.redactions_by_category, (std::map<std::string, int64_t>{{"email", 1}, {"phone", 1}}));
  ASSERT_EQ(v.summary.excluded.size(), 1u);
  EXPECT_EQ(v.summary.excluded[0].reason, "not_requester_personal_data");
  EXPECT_FALSE(v.summary.coverage_statement.empty());

  // The command: plain words and status 0, or one JSON object.
  std::ostringstream out, err;
  EXPECT_EQ(app::run_verify_command({pack_->string()}, out, err), app::kPackVerified) << err.str();
  EXPECT_NE(out.str().find("Redactions: 2 (email 1, phone 1)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Excluded: "), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with("The pack verifies: every check passed.\n")) << out.str();
  // A stream of its own, because the whole output has to parse as a single JSON value and the
  // plain report is already in `out`.
  std::ostringstream json_out;
  EXPECT_EQ(app::run_verify_command({"--json", pack_->string()}, json_out, err), app::kPackVerified);
  const Json report = Json::parse(json_out.str());
  EXPECT_EQ(report["verified"], true);
  EXPECT_EQ(report["summary"]["documents"], 2);
  EXPECT_EQ(report["summary"]["excluded_documents"][0]["reason"], "not_requester_personal_data");
}

TEST_F(PackVerify, EachFaultOnACopyIsNamedWithItsFileAndReason) {
  const std::string r = root();
  const std::string letter = *letter_;
  // One way of altering a pack. `make` edits the copy in place, and `expected` lists problems that
  // must be among those found; further ones do not fail the test.
  struct Fault {
    std::string what;
    std::function<void(fixtures::Parts&)> make;
    std::vector<std::pair<std::string, std::string>> expected;  // file, start of the reason
  };
  const std::vector<Fault> faults = {
      {"a byte changed in a redacted PDF",
       [&](fixtures::Parts& p) { member(p, letter)[member(p, letter).size() / 2] ^= 0x20; },
       {{letter, "Its SHA-256 is "}}},
      {"a row of the redaction schedule edited",
       [](fixtures::Parts& p) { member(p, "redaction-schedule.csv") += "letter.pdf,1,Name,,,,,No\r\n"; },
       {{"redaction-schedule.csv", "Its SHA-256 is "}}},
      {"a line of the decisions log edited",
       [](fixtures::Parts& p) {
         std::string& log = member(p, "audit/decisions.jsonl");
         log[log.find("\"timestamp\":\"", log.find('\n')) + 13] ^= 1;  // line 2's year
       },
       {{"audit/decisions.jsonl", "Line 2 does not follow from the line before it"}}},
      {"two lines swapped",
       [](fixtures::Parts& p) {
         std::vector<std::string> lines = lines_of(member(p, "audit/decisions.jsonl"));
         std::swap(lines[1], lines[2]);
         member(p, "audit/decisions.jsonl") = joined(lines);
       },
       {{"audit/decisions.jsonl", "Line 2 does not follow"}, {"audit/decisions.jsonl", "Line 3 does not follow"}}},
      {"a line removed",
       [](fixtures::Parts& p) {
         std::vector<std::string> lines = lines_of(member(p, "audit/decisions.jsonl"));
         lines.erase(lines.begin() + 1);
         member(p, "audit/decisions.jsonl") = joined(lines);
       },
       {{"audit/decisions.jsonl", "Line 2 does not follow"}, {"audit/decisions.jsonl", "It holds "}}},
      {"the last line removed",
       [](fixtures::Parts& p) {
         std::vector<std::string> lines = lines_of(member(p, "audit/decisions.jsonl"));
         // The lines that remain still follow one another, so the links alone would not show the
         // loss; the line count and the last line's hash have to.
         lines.pop_back();
         member(p, "audit/decisions.jsonl") = joined(lines);
       },
       {{"audit/decisions.jsonl", "It holds "}, {"audit/decisions.jsonl", "Its last line's hash differs"}}},
      {"the seal edited",
       [](fixtures::Parts& p) {
         Json pack = Json::parse(member(p, "disclosure.json"));
         // Sixty-four hex digits is the shape of a real SHA-256 digest, so it is the comparison
         // with the log that fails. The problem is reported against the log, although the edit is
         // in disclosure.json.
         pack["decisions_chain"]["final_sha256"] = std::string(64, 'a');
         member(p, "disclosure.json") = pack.dump(2);
       },
       {{"audit/decisions.jsonl", "Its last line's hash differs from the seal's final_sha256"}}},
      {"an extra member",
       [&](fixtures::Parts& p) { p.emplace_back(r + "/redacted/extra.pdf", "%PDF-1.4\n"); },
       {{"redacted/extra.pdf", "It is not listed in disclosure.json."}}},
      {"a member outside the root folder",
       [](fixtures::Parts& p) { p.emplace_back("elsewhere/notes.txt", "hello"); },
       {{"elsewhere/notes.txt", "It lies outside the pack's root folder"}}},
      {"a member whose name climbs out",
       [&](fixtures::Parts& p) { p.emplace_back(r + "/../../evil.txt", "x"); },
       {{r + "/../../evil.txt", "Its name would place it outside the folder the pack is unpacked into."}}},
      {"a listed manifest removed",
       [](fixtures::Parts& p) {
         // Takes out the manifests of both documents. Their file names are not spelled out here,
         // so the expected file is just the folder they share.
         std::erase_if(p, [](const auto& part) { return part.first.find("/manifests/") != std::string::npos; });
       },
       {{"manifests/", "It is listed in disclosure.json but missing from the pack."}}},
      {"the README removed",
       [](fixtures::Parts& p) {
         std::erase_if(p, [](const auto& part) { return part.first.ends_with("/README.md"); });
       },
       {{"README.md", "Every such pack carries it, but it is missing."}}},
      {"disclosure.json against the schema",
       [](fixtures::Parts& p) {
         Json pack = Json::parse(member(p, "disclosure.json"));
         pack["originals_included"] = true;
         member(p, "disclosure.json") = pack.dump(2);
       },
       {{"disclosure.json", "It does not match the pack schema: originals_included"}}},
      {"a text layer added back to a rasterised page (its digest brought in line)",
       [&](fixtures::Parts& p) {
         // add_hidden_places works on a file, so the PDF is written out, altered there and read
         // back into the copy.
         testing::TempDir dir;
         testing::write_file(dir.path() / "x.pdf", member(p, letter));
         fixtures::HiddenPlaces text;
         // The address is 20 characters long, which is the count the expected reason gives.
         text.invisible_text = "jo.smith@example.org";
         fixtures::add_hidden_places(dir.path() / "x.pdf", text);
         member(p, letter) = testing::read_file(dir.path() / "x.pdf");
         // Without this the digest would give the edit away. With it, the text layer itself has to
         // be noticed.
         relist(p, letter, member(p, letter));
       },
       {{letter, "Page 1 was rasterised, yet it carries a text layer of 20 characters."}}},
      {"a bookmark and a note added to a redacted PDF (its digest brought in line)",
       [&](fixtures::Parts& p) {
         testing::TempDir dir;
         testing::write_file(dir.path() / "x.pdf", member(p, letter));
         fixtures::HiddenPlaces places;
         places.outline = "Jo Smith";
         places.note = "call Jo";
         fixtures::add_hidden_places(dir.path() / "x.pdf", places);
         member(p, letter) = testing::read_file(dir.path() / "x.pdf");
         relist(p, letter, member(p, letter));
       },
       {{letter, "It carries what a redacted PDF never holds: outlines, annotations"}}},
      {"a redacted PDF replaced by bytes that are not a PDF (its digest brought in line)",
       [&](fixtures::Parts& p) {
         member(p, letter) = "not a PDF at all";
         relist(p, letter, member(p, letter));
       },
       {{letter, "It cannot be opened as a PDF: "}}},
      {"a manifest that no longer says which pages it redacts (its digest brought in line)",
       [&](fixtures::Parts& p) {
         relist_manifest(p, letter, Json{{"document_path", "letter.pdf"}});
       },
       {{"manifests/", "It does not say which pages were redacted."}}},
      {"a manifest naming a page that is not a number (its digest brought in line)",
       [&](fixtures::Parts& p) {
         // The page has one entry, so it cannot be passed over as a page without redactions; its
         // key is what is wrong.
         relist_manifest(p, letter, Json{{"entries_by_page", {{"one", Json::array({Json::object()})}}}});
       },
       {{"manifests/", "It names a page \"one\" that is not a page number."}}},
      {"a manifest giving its pages twice, the last time not as an object (its digest brought in line)",
       [&](fixtures::Parts& p) {
         // The key appears twice, which a Json value cannot hold, so the manifest is given as
         // text. The std::string is spelled out because a bare literal would convert equally well
         // to either overload. The expected reason means the later value, an array, is the one
         // that counts: a reader that settled for the first would see page 1 listed and find
         // nothing wrong.
         relist_manifest(p, letter, std::string(R"({"entries_by_page": {"1": [{}]}, "entries_by_page": []})"));
       },
       {{"manifests/", "It does not say which pages were redacted."}}},
  };
  testing::TempDir dir;
  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(faults[i].what);
    // Every fault starts from a fresh copy, so no fault adds to the one before it.
    fixtures::Parts parts = members();
    faults[i].make(parts);
    const fs::path copy = dir.path() / ("copy" + std::to_string(i) + ".zip");
    fixtures::write_zip(copy, parts);
    const PackVerification v = verify(copy);
    EXPECT_FALSE(v.verified());
    std::string found;
    // Gathered for the failure message below, so that a missing problem can be compared with those
    // that were reported.
    for (const auto& p : v.problems) found += "  " + p.file + ": " + p.reason + "\n";
    for (const auto& [file, reason] : faults[i].expected) {
      const bool named = std::any_of(v.problems.begin(), v.problems.end(), [&](const exporting::PackProblem& p) {
        // Both sides are matched by their beginnings, because manifest names and the ends of some
        // reasons, such as digests and counts, vary with the pack.
        return p.file.starts_with(file) && p.reason.starts_with(reason);
      });
      EXPECT_TRUE(named) << "expected " << file << ": " << reason << "\nfound:\n" << found;
    }
    std::ostringstream out, err;
    // The command is run on the same copy, to show that it reaches the same verdict as the library
    // and gives it as a status of its own.
    EXPECT_EQ(app::run_verify_command({copy.string()}, out, err), app::kPackNotVerified);
    EXPECT_NE(out.str().find("The pack does NOT verify"), std::string::npos) << out.str();
  }
}

// Confined to one processor, a verification inspects each PDF on its own
// thread instead of beside the reading, and finds the same.
TEST_F(PackVerify, OneProcessorFindsWhatTwoFind) {
  fixtures::Parts parts = members();
  // A reference into `parts`, so the assignment below replaces the letter in the copy. It stays
  // good through relist(), which assigns to disclosure.json alone.
  std::string& letter = member(parts, *letter_);
  letter = "not a PDF at all";
  relist(parts, *letter_, letter);
  testing::TempDir dir;
  const fs::path copy = dir.path() / "copy.zip";
  fixtures::write_zip(copy, parts);
  // Puts every problem and check into one string in the order reported, so the comparison at the
  // end covers order, outcome and wording.
  const auto text = [](const PackVerification& v) {
    std::string all;
    for (const auto& p : v.problems) all += p.file + ": " + p.reason + "\n";
    for (const auto& c : v.checks) all += c.name + (c.passed ? " passed: " : " failed: ") + c.detail + "\n";
    return all;
  };
  const std::string beside = text(verify(copy));
  std::string alone;
  // The limit is set on a thread made for the purpose, so it goes away with that thread and the
  // other tests keep their processors. On Linux, threads started from it inherit the limit. It is
  // joined before `alone` is read.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor the thread is running on is one it is allowed to use, whereas a fixed number
    // might be outside the set given to the process.
    CPU_SET(sched_getcpu(), &one);
    // A failure here leaves just the lambda, so `alone` stays empty and the comparison below fails
    // as well.
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    alone = text(verify(copy));
  }).join();
  // Makes sure the fault was found at all; otherwise two equally blind runs would count as
  // agreement.
  EXPECT_NE(beside.find("It cannot be opened as a PDF"), std::string::npos) << beside;
  EXPECT_EQ(alone, beside);
}

TEST_F(PackVerify, ADamagedZipIsReportedAndTheCommandRefusesBadArguments) {
  testing::TempDir dir;
  // Bytes flipped inside the compressed data: the member fails its CRC.
  std::string bytes = testing::read_file(*pack_);
  const size_t at = bytes.size() / 3;  // inside the redacted letter's image, the largest member
  // XOR with 0xff inverts every bit, so both bytes are certain to differ from what was there.
  bytes[at] ^= 0xff;
  bytes[at + 1] ^= 0xff;
  testing::write_file(dir.path() / "damaged.zip", bytes);
  const PackVerification damaged = verify(dir.path() / "damaged.zip");
  EXPECT_FALSE(damaged.verified());
  EXPECT_FALSE(damaged.checks.at(0).passed);

  // A zip keeps its list of members at the end of the file, so the first 4000 bytes alone do not
  // say what the pack holds. That leaves a single problem, about the pack as a whole, and
  // therefore an empty file name.
  testing::write_file(dir.path() / "cut.zip", testing::read_file(*pack_).substr(0, 4000));
  const PackVerification cut = verify(dir.path() / "cut.zip");
  ASSERT_EQ(cut.problems.size(), 1u);
  EXPECT_EQ(cut.problems[0].file, "");
  EXPECT_TRUE(cut.problems[0].reason.starts_with("It cannot be read as a zip: ")) << cut.problems[0].reason;

  std::ostringstream out, err;
  // Arguments the command cannot act on, namely no path, a path to nothing, two paths or an
  // unknown option, give the usage status and not the one for a pack that fails, so a caller can
  // tell the two apart.
  EXPECT_EQ(app::run_verify_command({}, out, err), app::kVerifyUsage);
  EXPECT_EQ(app::run_verify_command({(dir.path() / "none.zip").string()}, out, err), app::kVerifyUsage);
  EXPECT_NE(err.str().find("no such file"), std::string::npos);
  EXPECT_EQ(app::run_verify_command({"a.zip", "b.zip"}, out, err), app::kVerifyUsage);
  EXPECT_EQ(app::run_verify_command({"--fast", "a.zip"}, out, err), app::kVerifyUsage);
}

}  // namespace
}  // namespace velloran::api
