// A requester's folder as it usually arrives — Word, Excel and PowerPoint
// files old and new, text, CSV, HTML and RTF — becomes a Matter whose every
// file is a reviewable document, through the API.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/files.h"
#include "engine/document_text.h"
#include "fixtures/compound_fixtures.h"
#include "fixtures/office_fixtures.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// Sends folders of mixed files through the served API and checks what comes back: the documents,
// the words on their pages, the exclusions, the conversion warnings and the detected categories.
// write_folder writes the inputs and returns the words to look for, keyed by file name, and that
// map also serves as the list of files that must convert. The fixture's post and get carry the
// requests, and detection is started only once creation has been answered and its documents
// checked. A second test creates a Matter in the background and polls it to see which file it
// names as being converted.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every kind of file, each with the words its converted pages must hold.
std::map<std::string, std::vector<std::string>> write_folder(const fs::path& folder) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  fixtures::write_docx(
      folder / "letter.docx",
      fixtures::docx_paragraph("Response to your request", "Heading1") +
          "<w:p><w:r><w:t>See the table.</w:t></w:r><w:r><w:footnoteReference w:id=\"1\"/></w:r></w:p>" +
          fixtures::docx_table({{"Name", "Email", "Phone"},
                                {"Alice Walker", "alice.walker@example.org", "07912 345678"},
                                {"Brian Moss", "brian.moss@example.com", "07912 345679"}}),
      {{"word/footnotes.xml", "<w:footnotes xmlns:w=\"" + w + "\"><w:footnote w:id=\"1\">" +
                                  fixtures::docx_paragraph("Source: HR file") + "</w:footnote></w:footnotes>"}});
  // The 600 is the count of empty rows that the trimming warning for register.xlsx must report.
  fixtures::Sheet sheet{"Register", {}, 600};
  sheet.rows.emplace_back();
  for (int c = 0; c < 28; ++c)
    sheet.rows[0].push_back(c == 0 ? "Name" : c == 1 ? "Email" : "Field" + std::to_string(c + 1));
  // Rows run from Person0 to Person34 and columns to 28, so the last cell is v34_28. That far
  // corner is among the expected words, so a conversion that drops trailing rows or columns fails.
  for (int r = 0; r < 35; ++r) {
    sheet.rows.emplace_back();
    for (int c = 0; c < 28; ++c) {
      sheet.rows.back().push_back(c == 0   ? "Person" + std::to_string(r)
                                  : c == 1 ? "person" + std::to_string(r) + "@example.org"
                                           : "v" + std::to_string(r) + "_" + std::to_string(c + 1));
    }
  }
  fixtures::write_xlsx(folder / "register.xlsx", {sheet});
  fixtures::write_pptx(folder / "deck.pptx", {{{"Project kickoff"}, {"Remind Carla Diaz"}}});
  fixtures::write_pptx(folder / "macro.pptm", {{{"Budget slide"}, {}}});
  write_bytes(folder / "old.doc", fixtures::build_doc("Old memo for Dmitri Petrov\r"));
  write_bytes(folder / "old.xls",
              fixtures::build_xls(
                  {{"Figures", {{"Item", "Value"}}}, {"Staff", {{"Name", "Phone"}, {"Elena Ruiz", "07912 345678"}}}}));
  write_bytes(folder / "old.ppt", fixtures::build_ppt({"Legacy slide"}, "Legacy notes"));
  // The literal is split after \xA3 because a hex escape takes every hex digit that follows, and
  // would swallow the 50. A lone A3 byte is not valid UTF-8 but is the pound sign in Windows-1252,
  // which forces the fallback decoding and its note.
  write_bytes(folder / "notes.txt",
              "Cost \xA3"
              "50 agreed\n\tindented line\n");
  // Semicolons separate the fields, and Frank's quoted address holds a line break. Both High and
  // Leeds are expected, so text on either side of the break must survive.
  write_bytes(
      folder / "people.csv",
      "Name;Email;Address\nFrank Ocean;frank@example.org;\"1 High Street\nLeeds\"\nGina Park;gina@example.org;x\n");
  write_bytes(folder / "page.html",
              "<html><head><script>var hidden = 'scripttext';</script><style>.x{color:red}</head><body><p>Visible "
              "paragraph</p><p>Contact hanna@example.org</p></body></html>");
  write_bytes(folder / "memo.rtf",
              "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9\\par na\\u239?ve {\\*\\shppict{\\pict\\pngblip 89504e}}"
              "{\\nonshppict{\\pict\\wmetafile8 0100}}}");
  // A package cut in half, and an archive nobody converts.
  std::string docx = read_file_bytes(folder / "letter.docx");
  // A zip package keeps its directory at the end, so the first half has none and cannot be opened
  // as a docx.
  write_bytes(folder / "broken.docx", docx.substr(0, docx.size() / 2));
  // An end-of-directory record alone, 22 bytes, is a valid empty zip. The zeros are added as a
  // counted string because a plain literal would end at the first of them.
  write_bytes(folder / "bundle.zip", "PK\x05\x06" + std::string(18, '\0'));
  // broken.docx and bundle.zip are left out on purpose: the size of this map is compared with the
  // Matter's document count.
  return {
      {"letter.docx",
       {"Response", "request", "Alice", "Walker", "alice.walker@example.org", "345678", "Source:", "HR"}},
      {"register.xlsx", {"Register", "Name", "Field28", "Person0", "person34@example.org", "v34_28"}},
      {"deck.pptx", {"Slide", "Project", "kickoff", "Speaker", "notes", "Remind", "Carla", "Diaz"}},
      {"macro.pptm", {"Budget", "slide"}},
      {"old.doc", {"Old", "memo", "Dmitri", "Petrov"}},
      {"old.xls", {"Figures", "Staff", "Elena", "Ruiz", "07912", "345678"}},
      {"old.ppt", {"Legacy", "slide", "notes"}},
      {"notes.txt",
       {"Cost",
        "\u00A3"
        "50",
        "agreed", "indented", "line"}},
      {"people.csv", {"Name", "Email", "Address", "Frank", "Ocean", "frank@example.org", "High", "Leeds", "Gina"}},
      {"page.html", {"Visible", "paragraph", "Contact", "hanna@example.org"}},
      {"memo.rtf", {"caf\u00E9", "na\u00EFve", "[image]"}},
  };
}

class FolderOfEveryKind : public ::testing::Test {
 protected:
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto r = served.client().Post(path, served.auth(), body.dump(), "application/json");
    EXPECT_TRUE(r);
    return {r->status, Json::parse(r->body)};
  }
  // The HTTP status is dropped, so an error answer shows up only through the fields the caller
  // then reads.
  Json get(const std::string& path) {
    auto r = served.client().Get(path, served.auth());
    EXPECT_TRUE(r);
    return Json::parse(r->body);
  }
  Served served;
};

TEST_F(FolderOfEveryKind, EveryFileBecomesADocumentWithItsWordsWarningsAndDetections) {
  const fs::path folder = served.home.path() / "request";
  const auto expected = write_folder(folder);
  auto [status, job] =
      post("/api/v1/jobs",
           Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
  ASSERT_EQ(status, 200) << job.dump();
  const std::string id = job["job_id"];
  EXPECT_EQ(job["document_count"], expected.size());
  // Compared as a whole set, so a file excluded unexpectedly fails the test as surely as a missing
  // exclusion.
  std::set<std::string> excluded;
  for (const Json& e : job["excluded_files"]) {
    excluded.insert(e["filename"].get<std::string>() + ": " + e["kind"].get<std::string>());
    if (e["filename"] == "broken.docx") {
      // rfind from position 0 tests for a prefix; the reason after the colon is left unchecked.
      EXPECT_EQ(e["detail"].get<std::string>().rfind(
                    "Converter error: The Office text extractor could not read broken.docx as docx: ", 0),
                0u)
          << e.dump();
    }
  }
  EXPECT_EQ(excluded, (std::set<std::string>{"broken.docx: failed", "bundle.zip: unsupported"}));

  // Every word of every file is on its converted pages; the warnings are there with their severities.
  std::map<std::string, std::vector<std::string>> warnings;
  std::map<std::string, std::string> ids;
  const Json listed = get("/api/v1/jobs/" + id + "/documents");
  ASSERT_EQ(listed["documents"].size(), expected.size()) << listed.dump().substr(0, 400);
  for (const Json& d : listed["documents"]) {
    const std::string name = d["filename"];
    ids[name] = d["document_id"];
    const std::string text = engine::normalised_text(d["source_path"].get<std::string>());
    for (const std::string& word : expected.at(name)) {
      EXPECT_NE(text.find(word), std::string::npos) << name << " lacks " << word;
    }
    if (name == "page.html") {
      EXPECT_EQ(text.find("scripttext"), std::string::npos);
    }
    // The text and CSV files must not carry the "Converted from" line; every other kind must.
    const bool retypeset = name != "notes.txt" && name != "people.csv";
    EXPECT_EQ(text.find("Converted from " + name + " for redaction.") != std::string::npos, retypeset) << name;
    // The view gives the stored warnings re-serialised, as text.
    const Json stored = d["conversion_warnings_json"];
    // Anything but a string counts as no warnings. A file without warnings therefore never gets an
    // entry in the map, which the letter.docx check relies on.
    for (const Json& w : stored.is_string() ? Json::parse(stored.get<std::string>()) : Json::array()) {
      warnings[name].push_back(w["severity"].get<std::string>() + ": " + w["message"].get<std::string>());
    }
  }
  // Exactly one warning is required, so an extra one fails too. Looking up a name here adds an
  // empty entry for it.
  auto begins = [&](const std::string& name, const std::string& start) {
    return warnings[name].size() == 1 && warnings[name][0].rfind(start, 0) == 0;
  };
  EXPECT_TRUE(begins("notes.txt", "note: File was not valid UTF-8; decoded as Windows-1252."))
      << warnings["notes.txt"][0];
  EXPECT_TRUE(begins("memo.rtf", "action_required: This file contained one or more images"));
  EXPECT_TRUE(begins("register.xlsx", "note: Trimmed 600 empty row(s) that held no values"));
  EXPECT_TRUE(begins("macro.pptm", "note: Macros in this file were not run"));
  EXPECT_EQ(warnings.count("letter.docx"), 0u);

  // Detection finds the people in the converted tables.
  auto [started, answer] =
      post("/api/v1/jobs/" + id + "/start-detection",
           Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  ASSERT_EQ(started, 200) << answer.dump();
  // Candidates are read only after the status leaves "detecting"; earlier, the lists could still
  // be incomplete.
  testing::eventually([&] { return get("/api/v1/jobs/" + id)["status"] != "detecting"; });
  auto& repos = served.app->container()->matter(id);
  auto categories = [&](const std::string& name) {
    std::set<std::string> out;
    for (const db::CandidateRecord& c : repos.candidates.list_by_document(ids.at(name))) out.insert(c.category);
    return out;
  };
  for (const std::string name : {"letter.docx", "people.csv", "old.xls"}) {
    const auto found = categories(name);
    // The Staff sheet of old.xls has no email column, so its phone number is looked for instead.
    EXPECT_TRUE(found.count(name == "old.xls" ? "phone" : "email")) << name << " " << Json(found).dump();
    EXPECT_TRUE(found.count("person_name")) << name;
  }
  EXPECT_TRUE(categories("letter.docx").count("phone"));
  EXPECT_TRUE(categories("register.xlsx").count("email"));
}

// A long file being converted is named while the Matter is created, so the
// operator waiting on it sees what the counter is waiting for.
TEST_F(FolderOfEveryKind, CreationNamesTheFileItIsConverting) {
  const fs::path folder = served.home.path() / "logs";
  std::string log;
  for (int i = 0; i < 40000; ++i)
    log += "2024-01-0" + std::to_string(i % 9 + 1) + " line " + std::to_string(i) + " ok\n";
  testing::write_file(folder / "server.log.txt", log);
  auto [status, job] = post("/api/v1/jobs", Json{{"job_type", "redaction"},
                                                 {"source_mode", "local_folder"},
                                                 {"source_path", folder.string()},
                                                 {"run_in_background", true}});
  ASSERT_EQ(status, 200) << job.dump();
  const std::string id = job["job_id"];
  std::vector<Json> seen;
  Json row;
  // Each poll keeps whatever work is reported. A failed job also ends the wait, leaving the checks
  // below to report it instead of running to the timeout.
  testing::eventually([&] {
    row = get("/api/v1/jobs/" + id);
    if (!row["current_work"].is_null()) seen.push_back(row["current_work"]);
    return row["status"] == "failed" || (row["status"] != "indexing" && row["document_count"] == 1);
  });
  // Without this, the loop below would pass having checked nothing.
  ASSERT_FALSE(seen.empty()) << row.dump();
  for (const Json& w : seen) {
    EXPECT_EQ(w["phase"], "converting");
    EXPECT_EQ(w["filename"], "server.log.txt");
  }
  EXPECT_EQ(row["document_count"], 1);
  EXPECT_TRUE(row["current_work"].is_null());  // nothing is left behind once it is created
}

}  // namespace
}  // namespace velloran::api
