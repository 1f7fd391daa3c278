// Handoff bundles through the API: the preview answers each bundle as it
// is, a Matter made from one holds its records (the unsafe and unconvertible
// ones as failed documents, nothing written outside the workspace) and its
// case identity, and such a Matter goes through detection, redaction and a
// pack that carries its provenance. The bundle file is never changed.
#include <cairo.h>
#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/resources.h"
#include "export/pack_verifier.h"
#include "export/pack_zip.h"
#include "fixtures/office_fixtures.h"
#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using fixtures::Parts;
using testing::Served;

// Takes handoff bundles, zips holding a handoff.json manifest and the records it lists, through
// preview, creation, detection, review and the disclosure pack. The free functions make record
// bytes and manifest JSON, and the fixture zips them under the test's home, so a test can spoil
// one thing at a time, at times by editing the bytes of the finished zip. An accepted creation
// answers while the records are still being brought in, so wait_created has to return before a
// test looks at documents or starts detection. Hashes taken before and after show that the bundle
// itself stays as it was.
std::string pdf_bytes(const fs::path& scratch, const std::vector<std::string>& lines) {
  fixtures::PageSpec page;
  double y = 100;
  // y is raised before it is used, so the first line is placed at 130 and the second at 160.
  for (const std::string& line : lines) page.text.push_back({72, (y += 30), 12, line});
  fixtures::write_pdf(scratch, {{page}, "", "", ""});
  return testing::read_file(scratch);
}

// A small PNG of a line of text, as a scanned slip would arrive.
std::string png_bytes(const std::string& text) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 900, 200);
  cairo_t* cr = cairo_create(surface);
  // A new image surface starts out black, so it is painted white first; the black text would not
  // show otherwise.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 28);
  cairo_move_to(cr, 20, 100);
  cairo_show_text(cr, text.c_str());
  cairo_destroy(cr);
  std::string out;
  // Cairo may hand over the PNG in several pieces, so the callback appends each to the string
  // passed as the closure. The surface must live until this call returns, which is why it is
  // destroyed afterwards.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(surface);
  return out;
}

// Neither the id nor the path is checked here, so tests can pass duplicate ids, ids the schema
// refuses and paths that lead out of the bundle.
Json record(const std::string& id, const std::string& name, const std::string& format, const std::string& path) {
  return Json{{"record_id", id},
              {"original_filename", name},
              {"file_format", format},
              {"source_type", "email_attachment"},
              {"path_in_bundle", path}};
}

// The blanks around the case id are deliberate: preview and creation answer it as written, while
// the stored metadata and the pack hold it trimmed. An empty subject_name lets a test see which
// name the Matter falls back to.
Json manifest(Json records, const std::string& subject_name = "Jo Smith") {
  return Json{{"handoff_version", "1.0"},
              {"case_id", " CASE-123 "},
              {"subject", {{"name", subject_name}, {"email_addresses", {"jo.smith@example.org"}}}},
              {"requester",
               {{"name", "A. Advocate"}, {"relationship", "advocate"}, {"email_addresses", {"help@advocacy.example"}}}},
              {"scope_file", "scope.txt"},
              {"records", std::move(records)}};
}

class Handoff : public ::testing::Test {
 protected:
  // Member names are written as given, including ones such as "../../outside.pdf", and the zip
  // lands in a bundles folder apart from the Matter's workspace.
  fs::path bundle(const std::string& name, const Parts& parts) {
    const fs::path path = served.home.path() / "bundles" / name;
    fixtures::write_zip(path, parts);
    return path;
  }
  // Returns the status beside the body, as create does, so that a refusal can be examined as
  // closely as a success.
  std::pair<int, Json> preview(const fs::path& path) {
    return served.call("POST", "/matters/validate-handoff", Json{{"bundle_path", path.string()}});
  }
  // bundle_path is set after extra is copied, so the path argument wins over one given in extra.
  std::pair<int, Json> create(const fs::path& path, const Json& extra = Json::object()) {
    Json body = extra;
    body["bundle_path"] = path.string();
    return served.call("POST", "/matters/from-handoff", body);
  }
  // Waits only until the status is no longer "indexing". The row may then say "created" or
  // "failed", so callers must check which.
  Json wait_created(const std::string& job_id) {
    Json row;
    testing::eventually([&] {
      row = served.call("GET", "/jobs/" + job_id).second;
      return row["status"] != "indexing";
    });
    return row;
  }
  // The total from the Matter list; zero after a refusal shows that no row was left behind.
  int64_t matters() { return served.call("GET", "/jobs").second["total"].get<int64_t>(); }

  Served served;
  // Initialised from served.home, so it has to be declared after served.
  fs::path scratch = served.home.path() / "scratch.pdf";
};

TEST_F(Handoff, ThePreviewAnswersEachBundleAsItIsAndWritesNothing) {
  const std::string letter = pdf_bytes(scratch, {"Dear Jo, about your claim."});
  // The formats are mixed on purpose: "PDF" and "pdf" must be counted together as pdf, and R4's
  // empty format as unknown, which gives the 2, 1 and 1 expected below.
  const Json two = Json::array(
      {record("R1", "letter.pdf", "PDF", "originals/letter.pdf"), record("R2", "slip.png", "png", "originals/slip.png"),
       record("R3", "notes.pdf", "pdf", "originals/notes.pdf"), record("R4", "odd", "", "originals/odd")});
  // Kept apart from the manifest because the same members are used again one folder down.
  const Parts files = {{"originals/letter.pdf", letter},
                       {"originals/slip.png", png_bytes("Slip")},
                       {"originals/notes.pdf", letter},
                       {"originals/odd", "?"}};
  Parts root = files;
  root.insert(root.begin(), {"handoff.json", manifest(two).dump()});
  root.push_back({"decisions.jsonl", "{}\n"});
  root.push_back({"scope.txt", "All records."});
  const fs::path good = bundle("good.zip", root);
  // Compared with the bundle_sha256 in the answer, and again at the end once the previews and
  // refusals have run.
  const std::string before = sha256_file_hex(good);
  auto [status, answer] = preview(good);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["valid"], true);
  EXPECT_EQ(answer["case_id"], " CASE-123 ");
  EXPECT_EQ(answer["handoff_version"], "1.0");
  EXPECT_EQ(answer["bundle_sha256"], before);
  EXPECT_EQ(answer["record_count"], 4);
  EXPECT_EQ(answer["subject"], (Json{{"name", "Jo Smith"}, {"email_addresses", {"jo.smith@example.org"}}}));
  EXPECT_EQ(answer["requester"]["relationship"], "advocate");
  EXPECT_EQ(answer["warnings"], Json::array());
  EXPECT_EQ(answer["format_breakdown"], (Json{{"pdf", 2}, {"png", 1}, {"unknown", 1}}));

  // One folder down, without its decisions log or scope file: warnings only.
  Parts nested;
  // The manifest still says "originals/letter.pdf" while the member is
  // "case-123/originals/letter.pdf", so record paths must be taken from the manifest's own folder.
  nested.push_back({"case-123/handoff.json", manifest(two).dump()});
  for (const auto& [name, bytes] : files) nested.push_back({"case-123/" + name, bytes});
  auto [nested_status, nested_answer] = preview(bundle("nested.zip", nested));
  ASSERT_EQ(nested_status, 200) << nested_answer.dump();
  // Two strings in braces make a JSON array, so the order of the warnings is checked as well.
  EXPECT_EQ(nested_answer["warnings"], (Json{"Scope file referenced but not present in zip: scope.txt",
                                             "decisions.jsonl is missing from the bundle."}));

  // None of the 25 files is in the zip. That is more than the 20 errors an answer lists, so the
  // cut can be seen while the message still gives the full number.
  Json many = Json::array();
  for (int i = 0; i < 25; ++i)
    many.push_back(record("M" + std::to_string(i), "m.pdf", "pdf", "gone/" + std::to_string(i)));
  // Two faults at once, an id with a slash and no subject, so that there is an order of errors to
  // check.
  Json bad_schema = manifest(Json::array({record("R/1", "a.pdf", "pdf", "a.pdf")}));
  bad_schema.erase("subject");
  // Both records point at a.pdf, which the zip holds, so the repeated id is the only fault and no
  // missing file is reported in its place.
  const Json twice =
      manifest(Json::array({record("R1", "a.pdf", "pdf", "a.pdf"), record("R1", "b.pdf", "pdf", "a.pdf")}));
  // The zip is written with two different names, and one is then changed in the bytes to match the
  // other. The names are equally long, so every offset in the zip stays right and the duplicate is
  // its only fault.
  const fs::path doubled = bundle(
      "doubled.zip",
      {{"handoff.json", manifest(two).dump()}, {"originals/letter.pdf", letter}, {"originals/lettex.pdf", letter}});
  fixtures::rename_in_zip_bytes(doubled, "originals/lettex.pdf", "originals/letter.pdf");
  testing::write_file(served.home.path() / "bundles" / "plain.zip", "not a zip");

  struct Refusal {
    fs::path path;
    // Left empty for not-json.zip, where only the start of the message is compared.
    std::string message;
    std::vector<std::string> errors;  // empty: just the message
  };
  const fs::path dir = served.home.path() / "bundles";
  // The bundle calls in this list run as it is built, so the files are on disk before the loop
  // starts. missing.zip is the exception and is never written.
  const std::vector<Refusal> refusals = {
      {dir / "missing.zip", "Bundle not found: " + (dir / "missing.zip").string(), {}},
      {dir / "plain.zip", "Not a valid zip file: " + (dir / "plain.zip").string(), {}},
      {doubled, "Not a valid zip file: " + doubled.string(), {}},
      {bundle("two-folders.zip", {{"a/handoff.json", manifest(two).dump()}, {"b/handoff.json", manifest(two).dump()}}),
       "Bundle is missing handoff.json at root or in a single top-level directory.",
       {}},
      {bundle("not-json.zip", {{"handoff.json", "{\"case_id\": "}}), "", {}},
      // Nested a hundred thousand deep: refused before it is parsed, the process up.
      {bundle("deep.zip",
              {{"handoff.json", "{\"records\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}}),
       "handoff.json cannot be read: it is nested more than 64 levels deep, which no handoff manifest needs. Ask for "
       "the bundle to be exported again.",
       {}},
      {bundle("schema.zip", {{"handoff.json", bad_schema.dump()}, {"a.pdf", letter}}),
       "handoff.json does not match the v1 schema.",
       {"<root>: Missing required property 'subject'.", "records.0.record_id: Failed to match regex"}},
      {bundle("twice.zip", {{"handoff.json", twice.dump()}, {"a.pdf", letter}}),
       "handoff.json could not be read into the manifest model: two records have the id R1",
       {}},
      {bundle("many.zip", {{"handoff.json", manifest(many).dump()}}),
       "25 record file(s) referenced by manifest are missing from the bundle.",
       {}},
  };
  for (const Refusal& r : refusals) {
    // Names the bundle in the output when a check in this round fails.
    SCOPED_TRACE(r.path.filename().string());
    auto [code, refusal] = preview(r.path);
    EXPECT_EQ(code, 400) << refusal.dump();
    const Json& detail = refusal["detail"];
    if (r.message.empty()) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      // The text after it says what the parser met and is not pinned.
      EXPECT_EQ(detail["message"].get<std::string>().rfind("handoff.json is not valid JSON: ", 0), 0u) << detail;
    } else {
      EXPECT_EQ(detail["message"], r.message);
    }
    if (r.path.filename() == "many.zip") {
      // Twenty of the 25 missing files are listed, in manifest order, starting with the first
      // record's.
      ASSERT_EQ(detail["errors"].size(), 20u);
      EXPECT_EQ(detail["errors"][0], "missing: gone/0");
    } else if (r.path.filename() == "schema.zip") {
      const std::vector<std::string> errors = detail["errors"].get<std::vector<std::string>>();
      // Only the part before ": " is compared. "<root>" comes before "records.0.record_id" because
      // "<" sorts before letters.
      EXPECT_TRUE(std::is_sorted(errors.begin(), errors.end(), [](const std::string& a, const std::string& b) {
        return a.substr(0, a.find(": ")) < b.substr(0, b.find(": "));  // by location
      })) << detail;
      EXPECT_NE(std::find(errors.begin(), errors.end(), r.errors[0]), errors.end()) << detail;
      // Matched by its start only, so the rest of the regex message may change without failing the
      // test.
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
        return e.rfind(r.errors[1], 0) == 0;
      })) << detail;
    } else if (!r.errors.empty()) {
      EXPECT_EQ(detail["errors"], Json(r.errors));
    } else {
      // With no list of its own, a refusal repeats its message as the single error.
      EXPECT_EQ(detail["errors"], Json::array({detail["message"]}));
    }
    // Creation has to run the same checks itself, since a caller may skip the preview.
    EXPECT_EQ(create(r.path).first, 400);  // and no Matter is made from it
  }
  EXPECT_EQ(matters(), 0);
  EXPECT_EQ(sha256_file_hex(good), before);
}

TEST_F(Handoff, AMatterFromABundleHoldsItsRecordsItsFailuresAndItsIdentity) {
  const std::string letter =
      pdf_bytes(scratch, {"Dear Jo, write to jo.smith@example.org or to clerk@council.example."});
  // R3 to R6 each try another way out of the target folder: parent steps, an absolute path, a
  // drive letter and a backslash. R7 has a harmless path but a format that is not supported.
  Json records = Json::array(
      {record("R1", "letter.pdf", "pdf", "originals/letter.pdf"), record("R2", "slip.png", "PNG", "originals/slip.png"),
       record("R3", "outside.pdf", "pdf", "../../outside.pdf"),
       record("R4", "absolute.pdf", "pdf", "/tmp/absolute.pdf"), record("R5", "drive.pdf", "pdf", "C:/drive.pdf"),
       record("R6", "back.pdf", "pdf", "..\\back.pdf"), record("R7", "data.xyz", "xyz", "originals/data.xyz")});
  // Every listed path has a member of exactly that name, so R3 to R6 fail because of where the
  // paths lead and not because the zip lacks them.
  const fs::path path = bundle("case.zip", {{"handoff.json", manifest(records, "").dump()},
                                            {"originals/letter.pdf", letter},
                                            {"originals/slip.png", png_bytes("Payment slip for Jo Smith")},
                                            {"../../outside.pdf", letter},
                                            {"/tmp/absolute.pdf", letter},
                                            {"C:/drive.pdf", letter},
                                            {"..\\back.pdf", letter},
                                            {"originals/data.xyz", "data"},
                                            {"decisions.jsonl", "{}\n"},
                                            {"scope.txt", "All."}});
  const std::string before = sha256_file_hex(path);
  auto [status, answer] = create(path);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["status"], "indexing");
  EXPECT_EQ(answer["matter_name"], " CASE-123 ");  // no name asked for, and the subject's is empty
  EXPECT_EQ(answer["case_id"], " CASE-123 ");
  EXPECT_EQ(answer["record_count"], 7);
  const std::string job_id = answer["job_id"];
  const Json row = wait_created(job_id);
  // Five of the seven records fail, yet the Matter is created: a bad record costs its own document
  // only.
  ASSERT_EQ(row["status"], "created") << row.dump();
  EXPECT_EQ(row["source_mode"], "handoff_bundle");
  // Failed records keep a row, so the count is 2 indexed plus 5 failed.
  EXPECT_EQ(row["document_count"], 7);

  services::MatterRepos& m = served.app->container()->matter(job_id);
  std::map<std::string, db::DocumentRecord> by_record;
  // Keyed by source_id, which holds the manifest's record_id. emplace ignores a repeated key, so a
  // size of 7 proves seven distinct ids.
  for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) by_record.emplace(d.source_id.value(), d);
  ASSERT_EQ(by_record.size(), 7u);
  for (const char* ok : {"R1", "R2"}) {
    const db::DocumentRecord& d = by_record.at(ok);
    EXPECT_EQ(d.status, "indexed") << ok;
    EXPECT_EQ(d.source_type.value(), "handoff");
    EXPECT_GE(d.page_count, 1);
    // The hash is of the file the row points to, whose name starts with the record id and two
    // underscores, such as "R1__".
    EXPECT_EQ(d.source_hash, sha256_file_hex(d.source_path));
    EXPECT_EQ(fs::path(d.source_path).filename().string().rfind(std::string(ok) + "__", 0), 0u);
  }
  for (const auto& [id, path_in_bundle] : std::vector<std::pair<std::string, std::string>>{
           {"R3", "../../outside.pdf"}, {"R4", "/tmp/absolute.pdf"}, {"R5", "C:/drive.pdf"}, {"R6", "..\\back.pdf"}}) {
    const db::DocumentRecord& d = by_record.at(id);
    EXPECT_EQ(d.status, "failed") << id;
    // The message quotes the path as the manifest gave it, so the operator can find the record.
    EXPECT_EQ(d.error_message.value(), "Extracted file missing: " + path_in_bundle);
    EXPECT_EQ(d.page_count, 0);
    EXPECT_TRUE(m.pages.list_by_document(d.document_id).empty());
  }
  // The member for R7 is in the zip, so the format alone makes it fail.
  EXPECT_EQ(by_record.at("R7").error_message.value().rfind("Unsupported file_format: ", 0), 0u)
      << by_record.at("R7").error_message.value();

  // Nothing of the bundle was written anywhere but the Matter's workspace.
  const fs::path workspace = served.app->container()->job_workspace(job_id);
  // Looks for the names anywhere within a filename, so a copy stored as "R3__outside.pdf" would be
  // caught too.
  for (const auto& e : fs::recursive_directory_iterator(served.home.path())) {
    const std::string name = e.path().filename().string();
    for (const char* stray : {"outside.pdf", "absolute.pdf", "drive.pdf", "back.pdf"}) {
      EXPECT_EQ(name.find(stray), std::string::npos) << e.path();
    }
  }
  // This path lies outside the home folder walked above, so it needs a check of its own.
  EXPECT_FALSE(fs::exists("/tmp/absolute.pdf"));
  // A record with an acceptable path keeps its folders from the bundle below "extracted".
  EXPECT_TRUE(fs::exists(workspace / "extracted" / "originals" / "letter.pdf"));
  EXPECT_EQ(sha256_file_hex(path), before);

  auto [meta_status, meta] = served.call("GET", "/matters/" + job_id + "/handoff");
  ASSERT_EQ(meta_status, 200);
  // The case id is stored without its outer blanks, unlike the " CASE-123 " that creation
  // answered.
  EXPECT_EQ(meta, (Json{{"case_id", "CASE-123"},
                        {"handoff_version", "1.0"},
                        {"bundle_sha256", before},
                        {"subject_emails", {"jo.smith@example.org"}},
                        {"requester_emails", {"help@advocacy.example"}},
                        {"requester_name", "A. Advocate"},
                        {"requester_relationship", "advocate"}}));
  EXPECT_EQ(served.call("GET", "/matters/nope/handoff").second["detail"], "Matter nope has no handoff metadata");
}

// The uncompressed size the zip's central directory declares for `name`,
// set to `size` in the file's bytes.
void declare_size(const fs::path& zip, const std::string& name, uint32_t size) {
  std::string bytes = testing::read_file(zip);
  // The signature that starts each record of a zip's central directory.
  const std::string central("PK\x01\x02", 4);
  for (size_t at = bytes.find(central); at != std::string::npos; at = bytes.find(central, at + 4)) {
    // Reads a little-endian 16-bit number: bytes 09 00 give 9, the length of "notes.txt". The
    // casts to uint8_t keep bytes above 127 from turning negative.
    const auto u16 = [&](size_t o) {
      return static_cast<size_t>(static_cast<uint8_t>(bytes[o]) | static_cast<uint8_t>(bytes[o + 1]) << 8);
    };
    // In a central record the name's length is at offset 28 and the name itself starts at 46;
    // records of other members are passed over.
    if (bytes.compare(at + 46, u16(at + 28), name) != 0 || u16(at + 28) != name.size()) continue;
    // The uncompressed size is at offset 24, lowest byte first: 5000 is 0x1388, written as 88 13
    // 00 00. Nothing else in the zip is touched, so the declared size no longer fits the data.
    for (int i = 0; i < 4; ++i) bytes[at + 24 + i] = static_cast<char>(size >> (8 * i));
    testing::write_file(zip, bytes);
    return;
  }
  // Throwing keeps a test from going on with a zip that was never altered.
  throw std::runtime_error("no central record for " + name);
}

TEST_F(Handoff, AMemberWhoseDeclaredSizeLiesIsRefusedBeforeAnythingIsMade) {
  const Json records = Json::array({record("R1", "notes.txt", "txt", "notes.txt")});
  // The member holds the five bytes of "short", which the next step declares as 5000.
  const fs::path path = bundle("lying.zip", {{"handoff.json", manifest(records).dump()}, {"notes.txt", "short"}});
  declare_size(path, "notes.txt", 5000);
  // Taken after the size was altered, because that is the state the API has to leave alone.
  const std::string before = sha256_file_hex(path);
  auto [status, answer] = preview(path);
  EXPECT_EQ(status, 400);
  // The preview already notices the wrong size, so the lie is not left for extraction to find.
  EXPECT_EQ(answer["detail"]["message"], "Not a valid zip file: " + path.string());
  EXPECT_EQ(create(path).first, 400);
  EXPECT_EQ(matters(), 0);
  EXPECT_EQ(sha256_file_hex(path), before);
}

TEST_F(Handoff, ABundleWhoseRecordsWouldNotFitOnTheDiskIsRefusedBeforeAnythingIsMade) {
  Json records = Json::array();
  Parts parts;
  // A hundred small members keep the real zip tiny while their declared sizes add up to far more
  // than the disk is expected to have free.
  for (int i = 1; i <= 100; ++i) {
    const std::string name = "records/r" + std::to_string(i) + ".txt";
    records.push_back(record("R" + std::to_string(i), "r.txt", "txt", name));
    parts.push_back({name, "a line"});
  }
  parts.insert(parts.begin(), {"handoff.json", manifest(records).dump()});
  const fs::path path = bundle("vast.zip", parts);
  // Every record recorded as four gigabytes, in both of its records.
  fixtures::declare_size_in_zip_bytes(path, "records/", 0xFFFFFF00u);
  EXPECT_EQ(preview(path).first, 200);  // checking it writes nothing, so it needs no room
  auto [status, answer] = create(path);
  EXPECT_EQ(status, 400) << answer.dump();
  // 100 times 0xFFFFFF00 is 429,496,704,000 bytes, which divided by 2^30 rounds to 400.0, so GB
  // here counts in powers of two. 0xFFFFFF00 also stays below 0xFFFFFFFF, the value zip reserves
  // for sizes kept in a ZIP64 field.
  const std::string message = answer["detail"]["message"].get<std::string>();
  // The free space differs from machine to machine, so only the text on either side of it is
  // compared.
  EXPECT_TRUE(
      message.starts_with("This bundle's records unpack to 400.0 GB, and the disk holding Velloran's "
                          "workspace has "))
      << message;
  EXPECT_TRUE(message.ends_with(" free. Free some space, or open the bundle on a computer with more room.")) << message;
  EXPECT_EQ(matters(), 0);
}

TEST_F(Handoff, AMemberThatDoesNotMatchItsRecordFailsTheMatterAsAnExtractionFailure) {
  std::string noise;
  // A fixed seed gives the same letters in each run, and unsigned arithmetic wraps without harm.
  // From 7 the first x is 3429651764, whose remainder by 26 is 6, so the text starts with "g".
  // Text this irregular compresses poorly and so stays large in the zip.
  for (uint32_t x = 7; noise.size() < 4000;)
    noise.push_back(static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26));
  const Json records = Json::array({record("R1", "notes.txt", "txt", "notes.txt")});
  const fs::path path = bundle("changed.zip", {{"handoff.json", manifest(records).dump()}, {"notes.txt", noise}});
  // Bytes changed after the zip was written: the member no longer matches its CRC.
  std::string bytes = testing::read_file(path);
  // The noise makes up most of the zip, so the middle byte falls in its data and not in the
  // manifest or a header. XOR with a value other than zero is certain to change the byte.
  bytes[bytes.size() / 2] ^= 0x55;
  testing::write_file(path, bytes);
  auto [status, answer] = create(path);
  ASSERT_EQ(status, 200) << answer.dump();  // the preview reads the manifest only
  const Json row = wait_created(answer["job_id"]);
  // The damage comes to light only while the records are unpacked, after the 200 was sent, so it
  // has to show on the Matter's row.
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error_message"].get<std::string>().rfind("Extraction failed: ", 0), 0u) << row.dump();
}

TEST_F(Handoff, AHandoffMatterKeepsItsSubjectsAddressAndPacksItsProvenance) {
  // One address belongs to the manifest's subject and the other to nobody it names, so detection
  // has to treat the two differently.
  const std::string letter =
      pdf_bytes(scratch, {"Dear Jo, we wrote to jo.smith@example.org.", "Copy to sam.jones@council.example please."});
  const fs::path path = bundle(
      "case.zip", {{"handoff.json", manifest(Json::array({record("R1", "letter.pdf", "pdf", "letter.pdf")})).dump()},
                   {"letter.pdf", letter},
                   {"decisions.jsonl", "{}\n"},
                   {"scope.txt", "All."}});
  const std::string job_id = create(path, Json{{"matter_name", "Smith SAR"}}).second["job_id"];
  // Detection may start only once the records are in, hence the wait.
  ASSERT_EQ(wait_created(job_id)["status"], "created");
  // The other detectors are off because this test looks only at the two email addresses.
  served.ok("POST", "/jobs/" + job_id + "/start-detection",
            Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
  Json row;
  testing::eventually([&] {
    row = served.call("GET", "/jobs/" + job_id).second;
    return row["status"] != "detecting";
  });
  services::MatterRepos& m = served.app->container()->matter(job_id);
  const std::string document_id = m.documents.list_by_job(job_id).at(0).document_id;
  const Json page = served.ok("GET", "/documents/" + document_id + "/pages/1?job_id=" + job_id);
  // The subject's own address is proposed to be kept; the officer's to be redacted.
  int emails = 0;
  for (const Json& c : page["candidates"]) {
    // Other PII, such as a name, may be proposed on this page too and is left out of the checks.
    if (c["category"] != "email") continue;
    ++emails;
    const bool subjects = c["label"] == "jo.smith@example.org";
    EXPECT_EQ(c["proposed_action"], subjects ? "retain" : "redact") << c.dump();
    // The bundle's subject is the Matter's: their address is answered as theirs, the officer's as a third party's.
    EXPECT_EQ(c["tags"], Json::array({subjects ? "pii_personal" : "pii_third_party"})) << c.dump();
    EXPECT_EQ(c["status"], subjects ? "rejected" : "accepted") << c.dump();
  }
  // Guards the loop above, which would pass without checking anything if no email had been found.
  EXPECT_EQ(emails, 2) << page.dump();
  EXPECT_EQ(served.ok("GET", "/jobs/" + job_id + "/subject")["name"], "Jo Smith");
  // Review comes before redaction: the page's candidates are accepted, the page is marked
  // complete, and only then is redaction applied.
  served.ok("POST", "/review-actions",
            Json{{"action_type", "accept_all_page"}, {"job_id", job_id}, {"page_id", page["page_id"]}});
  served.ok("POST", "/pages/" + page["page_id"].get<std::string>() + "/complete?job_id=" + job_id);
  served.ok("POST", "/jobs/" + job_id + "/apply-redaction");
  testing::eventually([&] {
    row = served.call("GET", "/jobs/" + job_id).second;
    return row["status"] != "redacting";
  });
  // The pack is built from a finished redaction, so the test stops here if the run ended any other
  // way.
  ASSERT_EQ(row["status"], "completed") << row.dump();
  const Json built = served.ok("POST", "/matters/" + job_id + "/disclosure-pack",
                               Json{{"dest_dir", (served.home.path() / "out").string()}});
  const exporting::PackVerification v =
      exporting::verify_pack(built["zip_path"].get<std::string>(), contracts_dir() / "disclosure.schema.v1.json");
  // Reports each problem with its file, since verified() alone would say only that something is
  // wrong.
  for (const auto& p : v.problems) ADD_FAILURE() << p.file << ": " << p.reason;
  EXPECT_TRUE(v.verified());
  const std::vector<std::string> members = exporting::zip_member_names(built["zip_path"].get<std::string>());
  // The pack's top folder is read from the first member's name, up to the first slash, so the test
  // need not know what it is called.
  const std::string root = members.front().substr(0, members.front().find('/'));
  EXPECT_NE(std::find(members.begin(), members.end(), root + "/audit/handoff_provenance.json"), members.end());
  const Json pack =
      Json::parse(exporting::read_zip_member(built["zip_path"].get<std::string>(), root + "/disclosure.json"));
  EXPECT_EQ(pack["source"]["type"], "handoff_bundle");
  // The trimmed case id again, not the one with blanks from the manifest.
  EXPECT_EQ(pack["source"]["case_id"], "CASE-123");
  // Ties the disclosed document back to its record in the bundle's manifest.
  EXPECT_EQ(pack["documents"][0]["source_record_id"], "R1");
}

}  // namespace
}  // namespace velloran::api
