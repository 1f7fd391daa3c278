// Backups through the API: a Matter with decisions, a propagation group, an
// excluded document, redacted outputs and a pack is backed up and restored
// as a second Matter under fresh identifiers, beside the untouched original;
// sources are kept once per content, or detached; and every archive a
// restore must refuse is refused with its sentence and nothing written.
#include <gtest/gtest.h>

#include <set>

#include "backup/backup_restore.h"
#include "backup/backup_writer.h"
#include "common/clock.h"
#include "common/hash.h"
#include "common/resources.h"
#include "db/sqlite.h"
#include "detector/text_layer.h"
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
using testing::Served;

// Each line is placed 40 units below the one before. The step is added before use, so two lines
// land at y 140 and 180, not at 100. The lines are taken by value so that their text can be moved
// into the page.
fixtures::PageSpec page_of(std::vector<std::string> lines) {
  fixtures::PageSpec p;
  double y = 100;
  for (std::string& line : lines) p.text.push_back({72, (y += 40), 12, std::move(line)});
  return p;
}

// The tables a restore is compared over. rows_of keeps this order after its "jobs" entry, so
// "documents" has to stay first: the round-trip test reads the document rows as entry 1.
const char* const kMatterTables[] = {"documents",
                                     "pages",
                                     "candidates",
                                     "review_actions",
                                     "manifests",
                                     "outputs",
                                     "propagation_groups",
                                     "disclosure_pack_revisions",
                                     "excluded_source_files"};

// Reads the whole archive into memory, keyed by name. The map sorts the names and folds duplicates
// into one, so a test about the order of members has to ask zip_member_names instead.
std::map<std::string, std::string> members_of(const fs::path& zip) {
  std::map<std::string, std::string> out;
  for (const std::string& name : exporting::zip_member_names(zip)) out[name] = exporting::read_zip_member(zip, name);
  return out;
}

// One Matter, built once for the suite: detection, review with a group, an
// exclusion, redaction and a pack. Another Matter sits beside it.
class Backup : public ::testing::Test {
 protected:
  // Runs once before the suite's first test and drives the Matter through the API in the order the
  // work needs: detection, exclusion, review, redaction, pack. The tests share the result, so one
  // that changes job_ or other_ has to put it back; those that need a Matter to delete or alter
  // work on a restored copy. An ASSERT that fails here leaves this function only.
  static void SetUpTestSuite() {
    served_ = new Served;
    const fs::path folder = served_->home.path() / "case";
    const fs::path letter = folder / "letter.pdf";
    fixtures::write_pdf(
        // A name no cue shows, so that the operator is the one to box it.
        letter, {{page_of({"Thank you, Zephyrine Quill, for writing.", "Please reply to jo.smith@example.org soon."}),
                  page_of({"Zephyrine Quill called the office on Monday."})},
                 "",
                 "",
                 ""});
    fs::copy_file(letter, folder / "copy.pdf");  // the same bytes: one source in the archive
    // The dots in this name are for the source member check, which expects the stored file to end
    // in ".pdf" and to take nothing else from the name.
    fixtures::write_pdf(folder / "2026.09.16 Complaint response.pdf",
                        {{page_of({"A reply with nothing personal in it."})}, "", "", ""});
    // The long dash and the slash are there for the archive's file name, where the name is
    // expected to become "smith-sar-2024-25".
    job_ = new std::string(create(folder, "Smith SAR — 2024/25"));
    fixtures::write_pdf(served_->home.path() / "other" / "other.pdf", {{page_of({"Another Matter."})}, "", "", ""});
    other_ = new std::string(create(served_->home.path() / "other", "Other"));

    services::MatterRepos& m = served_->app->container()->matter(*job_);
    std::map<std::string, std::string> ids;
    // The steps below pick documents by file name, since their ids are new on each run.
    for (const db::DocumentRecord& d : m.documents.list_by_job(*job_)) ids[d.filename] = d.document_id;
    ok("POST", "/jobs/" + *job_ + "/start-detection",
       Json{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}});
    // Detection goes on after its request has been answered, so pages and candidates are used only
    // once the status has moved on from "detecting".
    wait_while(*job_, "detecting");
    for (const char* n : {"1", "2"}) ok("GET", "/documents/" + ids["copy.pdf"] + "/pages/" + n + "?job_id=" + *job_);
    ok("POST", "/documents/" + ids["copy.pdf"] + "/exclude?job_id=" + *job_,
       Json{{"reason", "not_requester_personal_data"}});

    // "Zephyrine Quill" boxed on page 1 and raised wherever else it occurs.
    const std::string letter_id = ids["letter.pdf"];
    std::vector<std::string> pages;
    for (const db::PageRecord& p : m.pages.list_by_document(letter_id)) pages.push_back(p.page_id);
    std::optional<engine::BBox> first, last;
    // Looks for the name word by word on page 1: the first "Zephyrine", then the first word after
    // it that starts with "Quill". The prefix test is needed because the page reads "Quill," and
    // the comma belongs to the word.
    for (const detector::TextBlock& w : detector::text_layer_blocks(letter, 1, 300)) {
      if (!first && w.text == "Zephyrine") first = engine::BBox{w.x, w.y, w.width, w.height, 1};
      if (first && !last && w.text.starts_with("Quill")) last = engine::BBox{w.x, w.y, w.width, w.height, 1};
    }
    ASSERT_TRUE(first && last);
    // One box drawn over both words: from the left edge of the first to the right edge of the
    // last, and from the first word's top down to the lower of the two bottoms. With first->x at
    // 100 and last->x2() at 190, the width sent is 90.
    const Json drawn = ok("POST", "/review-actions",
                          Json{{"job_id", *job_},
                               {"action_type", "add_candidate"},
                               {"page_id", pages[0]},
                               {"x", first->x},
                               {"y", first->y},
                               {"width", last->x2() - first->x},
                               {"height", std::max(first->y2(), last->y2()) - first->y},
                               {"category", "person_name"}});
    const std::string origin = drawn["result"]["candidate_id"];
    const Json group = ok("POST", "/documents/" + letter_id + "/select-similar",
                          Json{{"origin_candidate_id", origin}, {"job_id", *job_}, {"ignore_case", false}});
    // The letter has the name once more, on page 2. That one match is the count; the box it was
    // raised from is not included.
    ASSERT_EQ(group["count"], 1) << group.dump();

    // Settles each page of the documents still in the case. The excluded copy is passed over, so
    // its pages stay unreviewed.
    for (const auto& [file, id] : ids) {
      if (file == "copy.pdf") continue;
      for (const db::PageRecord& p : m.pages.list_by_document(id)) {
        const std::string page_id = p.page_id;
        ok("GET", "/documents/" + id + "/pages/" + std::to_string(p.page_number) + "?job_id=" + *job_);
        // A page with candidates has them all accepted and is then completed; a page without is
        // confirmed clear. Page 2 of the letter takes the first way because select-similar has
        // just raised a match there, which is why the group has to exist before this loop.
        if (!m.candidates.list_by_page(page_id).empty()) {
          ok("POST", "/review-actions",
             Json{{"action_type", "accept_all_page"}, {"job_id", *job_}, {"page_id", page_id}});
          ok("POST", "/pages/" + page_id + "/complete?job_id=" + *job_);
        } else {
          ok("POST", "/pages/" + page_id + "/confirm-clear?job_id=" + *job_);
        }
      }
    }
    ok("POST", "/jobs/" + *job_ + "/apply-redaction");
    // The pack is asked for only after redaction has finished, since it is made from the redacted
    // outputs.
    wait_while(*job_, "redacting");
    ok("POST", "/matters/" + *job_ + "/disclosure-pack", Json{{"dest_dir", (served_->home.path() / "out").string()}});
  }
  static void TearDownTestSuite() {
    delete job_;
    delete other_;
    delete served_;
  }

  // Makes a Matter from a local folder and returns its id. The JSON value converts to a string on
  // return, so an answer without a job_id throws here and does not pass on an empty id.
  static std::string create(const fs::path& folder, const std::string& name) {
    return ok("POST", "/jobs",
              Json{{"job_type", "redaction"},
                   {"source_mode", "local_folder"},
                   {"source_path", folder.string()},
                   {"matter_name", name}})["job_id"];
  }
  static Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return served_->ok(method, path, body);
  }
  // Waits for the status to leave `busy`, then fails with the whole job row if the work ended in
  // "failed". The ASSERT returns from this helper only, so the calling test carries on after a
  // failure.
  static void wait_while(const std::string& job, const std::string& busy) {
    const Json row = served_->wait_while(job, busy);
    ASSERT_NE(row["status"], "failed") << row.dump();
  }
  static fs::path workspace(const std::string& job) { return served_->home.path() / "workspace" / job; }
  static std::shared_ptr<db::Database> read_db(const fs::path& path) {
    return db::Database::open_read_only(path.string());
  }
  // The distinct values of a query's column, which the query has to name `v`. Nulls are left out.
  // Values are kept as JSON text, so a string keeps its quotes, and an expected value has to be
  // written as Json(x).dump() to match.
  static std::set<std::string> column(db::Database& db, const std::string& sql) {
    std::set<std::string> out;
    for (const db::Row& r : db.query(sql)) {
      if (!r.is_null("v")) out.insert(r.json()["v"].dump());
    }
    return out;
  }
  // The archive's matter.db, written out to be opened.
  static std::shared_ptr<db::Database> archived_db(const fs::path& zip, const fs::path& where) {
    // The database is opened by path, so the member's bytes have to become a file first. Callers
    // give each archive a file name of its own.
    testing::write_file(where, exporting::read_zip_member(zip, "matter.db"));
    return read_db(where);
  }
  static Json backup(const std::string& job, const fs::path& dest, bool sources = true) {
    return ok("POST", "/matters/" + job + "/backup", Json{{"dest_dir", dest.string()}, {"include_source", sources}});
  }
  // The registry's Matters and the workspace's folders: what a refused restore must leave as it was.
  // A walk that meets a file being removed under it (the server tidies its
  // own scratch files as it answers) is walked again.
  static std::pair<int64_t, std::set<std::string>> live_state() {
    std::set<std::string> folders;
    // Each attempt starts from an empty set, so entries seen by a walk that broke off are not
    // mixed into the next. The limit ends the loop if the error never goes away; the last, partial
    // set is then returned.
    for (int attempt = 0; attempt < 50; ++attempt) {
      folders.clear();
      std::error_code ec;
      // The error_code forms are used for the start and for each step, so a folder that vanishes
      // ends the walk and does not throw. A range-based for would throw from its increment.
      for (fs::recursive_directory_iterator e(served_->home.path() / "workspace", ec), end; !ec && e != end;
           e.increment(ec)) {
        // SQLite makes and removes these side files as connections open and close, so they may
        // differ between two walks though no Matter has changed.
        if (e->path().filename() == "matter.db-wal" || e->path().filename() == "matter.db-shm") continue;
        folders.insert(e->path().string());
      }
      if (!ec) break;
    }
    // Paths and the number of Matters are compared, not contents: a file rewritten in place would
    // not show here.
    return {ok("GET", "/jobs")["total"].get<int64_t>(), folders};
  }

  static Served* served_;
  static std::string* job_;
  static std::string* other_;
};

Served* Backup::served_ = nullptr;
std::string* Backup::job_ = nullptr;
std::string* Backup::other_ = nullptr;

// Checks one archive from the outside in: the answer against the file on disk, the manifest
// against the members, and last the rows of the database inside.
TEST_F(Backup, AMatterIsWrittenWithItsRowsOnlyOneCopyOfEachSourceAndItsPack) {
  // No test makes this folder, so the backup has to create it, parents included.
  const fs::path dest = served_->home.path() / "backups" / "new folder";
  const Json b = backup(*job_, dest);
  const fs::path zip = b["path"].get<std::string>();
  EXPECT_EQ(zip.parent_path(), dest);
  EXPECT_TRUE(b["filename"].get<std::string>().starts_with("smith-sar-2024-25-")) << b.dump();
  EXPECT_TRUE(b["filename"].get<std::string>().ends_with("Z.orvbackup"));
  EXPECT_EQ(b["sha256"], sha256_file_hex(zip));
  EXPECT_EQ(b["byte_size"], static_cast<int64_t>(fs::file_size(zip)));
  // Three files are in the case folder, but two have the same bytes, which leaves the letter and
  // the complaint response.
  EXPECT_EQ(b["artifact_count"], 2) << "letter.pdf and copy.pdf are one content";
  EXPECT_EQ(b["bundle_count"], 1);
  EXPECT_EQ(b["sources_not_copied"], 0);
  // The schema number is written out here, in the restore test and, as 12 and 14, in the refusal
  // test for an older and a newer archive. A change of schema has to move them together.
  EXPECT_EQ(b["schema_version"], 13);

  std::map<std::string, std::string> members = members_of(zip);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : members) names.push_back(name);
  const std::vector<std::string> in_order = exporting::zip_member_names(zip);
  // The names from the map are sorted and free of duplicates. Equality with the archive's own list
  // therefore shows two things: members are in name order, and none is written twice.
  EXPECT_EQ(in_order, names) << "members are written in name order";
  const Json manifest = Json::parse(members.at("manifest.json"));
  EXPECT_EQ(manifest["orvbackup_format_version"], "2");
  EXPECT_EQ(manifest["product"], "velloran");
  EXPECT_EQ(manifest["matter_id"], *job_);
  EXPECT_EQ(manifest["matter_name"], "Smith SAR — 2024/25");
  EXPECT_EQ(manifest["matter_type"], "general");
  EXPECT_EQ(manifest["operator_id"], backup::operator_id());
  EXPECT_TRUE(manifest["operator_id"].get<std::string>().starts_with("sha256:"));
  EXPECT_EQ(manifest["decision_count"], b["decision_count"]);
  EXPECT_GT(manifest["decision_count"].get<int64_t>(), 3);
  // nlohmann::json holds object keys sorted, so parsing and dumping with an indent of two gives
  // the same bytes only if the manifest was already sorted and indented that way. Json is not used
  // for this because the tests rely on it keeping the order of columns.
  EXPECT_EQ(members.at("manifest.json"), nlohmann::json::parse(members.at("manifest.json")).dump(2))
      << "two-space indentation, keys sorted";
  int64_t total = 0;
  std::set<std::string> listed;
  // Hashes each listed member again and adds up the sizes for the byte_size check below. A name
  // listed but not in the archive makes at() throw, which fails the test.
  for (const auto& [name, digest] : manifest["sha256_checksum_per_file"].items()) {
    listed.insert(name);
    EXPECT_EQ(digest, sha256_hex(members.at(name))) << name;
    total += static_cast<int64_t>(members.at(name).size());
  }
  std::set<std::string> expected;
  for (const auto& [name, bytes] : members) {
    // The manifest cannot list a checksum of itself, so it is the one member left out.
    if (name != "manifest.json") expected.insert(name);
  }
  EXPECT_EQ(listed, expected) << "every member but the manifest";
  EXPECT_EQ(manifest["byte_size"], total);
  int sources = 0;
  for (const std::string& name : names) {
    if (!name.starts_with("source/")) continue;
    ++sources;
    EXPECT_TRUE(name.ends_with(".pdf")) << name << ": the last extension only";
    // "source/" is 7 characters, a SHA-256 in hex is 64 and ".pdf" is 4, so the name has 75
    // whatever the document was called.
    EXPECT_EQ(name.size(), std::string("source/").size() + 64 + 4) << name;
  }
  EXPECT_EQ(sources, 2);
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& n) { return n.starts_with("handoff/") && n.ends_with("_disclosure.zip"); }),
      1);

  // Only this Matter's rows, its documents pointing at their members.
  auto db = archived_db(zip, served_->home.path() / "archived.db");
  // The archive is made from a registry that knows two Matters, so finding this id alone shows
  // that the other one's row stayed behind.
  EXPECT_EQ(column(*db, "SELECT job_id AS v FROM jobs"), std::set<std::string>{Json(*job_).dump()});
  for (const char* table : {"documents", "review_actions", "manifests", "outputs", "propagation_groups",
                            "disclosure_pack_revisions", "excluded_source_files", "telemetry_events"}) {
    for (const std::string& id : column(*db, std::string("SELECT job_id AS v FROM ") + table)) {
      EXPECT_EQ(id, Json(*job_).dump()) << table;
    }
  }
  // Pages and candidates are checked through their document, and the documents' own job_id was
  // checked in the loop above.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM pages WHERE document_id NOT IN (SELECT document_id FROM documents)"), 0);
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM candidates WHERE document_id NOT IN (SELECT document_id FROM documents)"),
            0);
  // Two pages of the letter, two of its copy and one of the complaint response: excluding a
  // document does not take its pages out of the backup.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM pages"), 5);
  EXPECT_GE(db->scalar("SELECT COUNT(*) FROM propagation_groups").get<int64_t>(), 1);
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM review_actions"), manifest["decision_count"]);
  // Three documents give two distinct paths. Each path is the name of a member, so it is read back
  // from JSON text before it is looked up.
  const std::set<std::string> paths = column(*db, "SELECT source_path AS v FROM documents");
  EXPECT_EQ(paths.size(), 2u) << "the copy shares the letter's member";
  for (const std::string& p : paths) EXPECT_TRUE(members.count(Json::parse(p).get<std::string>())) << p;
}

TEST_F(Backup, ARestoredMatterIsASecondMatterUnderFreshIdsWithEverythingInPlace) {
  const Json b = backup(*job_, served_->home.path() / "backups");
  const fs::path original_db = workspace(*job_) / "matter.db";
  // Taken before the restore and compared after it, so any byte the restore changed in the
  // original's database file would show.
  const std::string original_hash = sha256_file_hex(original_db);

  // The space at the end of the name is deliberate: the answer is expected without it.
  const Json r = ok("POST", "/backup/restore", Json{{"zip_path", b["path"]}, {"matter_name", "Smith (restored) "}});
  const std::string id = r["new_job_id"];
  EXPECT_NE(id, *job_);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(r["matter_name"], "Smith (restored)");
  EXPECT_EQ(r["artifact_count"], 2);
  EXPECT_EQ(r["bundle_count"], 1);
  EXPECT_EQ(r["decision_count"], b["decision_count"]);
  EXPECT_EQ(r["source_format_version"], "2");
  EXPECT_EQ(r["source_schema_version"], 13);
  EXPECT_EQ(r["target_schema_version"], 13);
  EXPECT_EQ(r["cross_version_migration"], false);

  const Json was = ok("GET", "/jobs/" + *job_);
  const Json now = ok("GET", "/jobs/" + id);
  EXPECT_EQ(now["matter_name"], "Smith (restored)");
  // What belongs to the case is carried over, the creation time and the first source folder among
  // it. The workspace path is checked apart because it has to differ.
  for (const char* key : {"status", "document_count", "page_count", "redaction_count", "source_path", "created_at"}) {
    EXPECT_EQ(now[key], was[key]) << key;
  }
  EXPECT_EQ(now["workspace_path"], workspace(id).string());
  EXPECT_EQ(sha256_file_hex(original_db), original_hash) << "the original is untouched";

  auto before = read_db(original_db);
  auto after = read_db(workspace(id) / "matter.db");
  // The counts come first: the checks on ids below would also pass if rows had been lost.
  for (const char* table : kMatterTables) {
    const std::string count = std::string("SELECT COUNT(*) FROM ") + table;
    EXPECT_EQ(after->scalar(count), before->scalar(count)) << table;
  }
  // No identifier is shared between the two Matters.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"documents", "document_id"},       {"pages", "page_id"},
      {"candidates", "candidate_id"},     {"review_actions", "action_id"},
      {"manifests", "manifest_id"},       {"outputs", "output_id"},
      {"propagation_groups", "group_id"}, {"disclosure_pack_revisions", "revision_id"}};
  for (const auto& [table, key] : keys) {
    const std::string sql = "SELECT " + key + " AS v FROM " + table;
    for (const std::string& v : column(*after, sql)) EXPECT_EQ(column(*before, sql).count(v), 0u) << table;
  }
  // References follow their rows: groups and matches, pages, candidates.
  EXPECT_EQ(after->scalar("SELECT COUNT(*) FROM propagation_groups g JOIN candidates c "
                          "ON c.candidate_id = g.origin_candidate_id"),
            after->scalar("SELECT COUNT(*) FROM propagation_groups"));
  EXPECT_EQ(after->scalar("SELECT COUNT(*) FROM candidates WHERE propagation_group_id IS NOT NULL AND "
                          "propagation_group_id NOT IN (SELECT group_id FROM propagation_groups)"),
            0);
  // Keeps the check before it from passing for want of rows: at least one candidate has to belong
  // to a group.
  EXPECT_GE(after->scalar("SELECT COUNT(*) FROM candidates WHERE propagation_group_id IS NOT NULL").get<int64_t>(), 1);
  // The left join keeps candidates whose page is gone, so this finds both a page reference left on
  // the old id and a page that belongs to another document.
  EXPECT_EQ(after->scalar("SELECT COUNT(*) FROM candidates c LEFT JOIN pages p ON p.page_id = c.page_id "
                          "WHERE p.page_id IS NULL OR p.document_id <> c.document_id"),
            0);
  EXPECT_EQ(after->scalar("SELECT COUNT(*) FROM documents WHERE job_id <> ?", {id}), 0);
  EXPECT_EQ(after->scalar("SELECT COUNT(*) FROM pages WHERE render_path IS NOT NULL"), 0);
  EXPECT_EQ(after->scalar("SELECT COUNT(*) FROM documents WHERE excluded_at IS NOT NULL"), 1);
  // Outputs with an empty path have no file to place and are passed over. The others have to lie
  // in the new workspace, not in the original's.
  for (const db::Row& o : after->query("SELECT file_path FROM outputs WHERE file_path <> ''")) {
    EXPECT_EQ(fs::path(o.text("file_path")).parent_path(), workspace(id) / "outputs");
  }
  for (const db::Row& d : after->query("SELECT source_path, source_hash FROM documents")) {
    const fs::path source = d.text("source_path");
    EXPECT_EQ(source.parent_path(), workspace(id) / "source");
    // The file is hashed again from the restored path, so the row and the bytes on disk are shown
    // to agree.
    EXPECT_EQ(sha256_file_hex(source), d.text("source_hash"));
  }
  int packs = 0;
  // Each comparison adds 0 or 1, so the sum is the number of zip files in the folder.
  for (const auto& e : fs::directory_iterator(workspace(id) / "exports")) packs += e.path().extension() == ".zip";
  EXPECT_EQ(packs, 1);

  // The restored Matter answers like any other, and both acts are in the event log.
  const Json docs = ok("GET", "/jobs/" + id + "/documents");
  EXPECT_EQ(docs["documents"].size(), 3u);
  auto registry = read_db(served_->home.path() / "registry.db");
  bool recorded = false;
  // Other tests back up the same Matter, so the log may hold several of these events. One that
  // matches this archive's facts is enough.
  for (const db::Row& e : registry->query(
           "SELECT payload_json FROM telemetry_events WHERE event_type = 'backup.created' AND job_id = ?", {*job_})) {
    const Json payload = Json::parse(e.text("payload_json"));
    recorded = recorded || (payload["byte_size"] == b["byte_size"] && payload["format_version"] == "2" &&
                            payload["artifact_count"] == 2 && payload["bundle_count"] == 1);
  }
  EXPECT_TRUE(recorded) << "backup.created with this archive's facts";
  // The id was made by this restore, so exactly one event can carry it, whatever ran before.
  EXPECT_EQ(registry->scalar(
                "SELECT COUNT(*) FROM telemetry_events WHERE event_type = 'backup.restored' AND job_id = ?", {id}),
            1);
  const Json restored = Json::parse(
      registry
          ->scalar("SELECT payload_json FROM telemetry_events WHERE event_type = 'backup.restored' AND job_id = ?",
                   {id})
          .get<std::string>());
  EXPECT_EQ(restored["byte_size"], b["byte_size"]);
  EXPECT_EQ(restored["artifact_count"], 2);
}

TEST_F(Backup, SourcesLeftOutOrGoneAreDetachedAndTheBackupGoesOn) {
  // Without sources: no source/ member, every document detached.
  const Json without = backup(*other_, served_->home.path() / "lean", false);
  EXPECT_EQ(without["artifact_count"], 0);
  // sources_not_copied counts sources that were wanted and could not be had. Leaving them out by
  // request does not add to it.
  EXPECT_EQ(without["sources_not_copied"], 0);
  EXPECT_EQ(without["include_source"], false);
  for (const std::string& name : exporting::zip_member_names(without["path"].get<std::string>())) {
    EXPECT_FALSE(name.starts_with("source/")) << name;
  }
  auto db = archived_db(without["path"].get<std::string>(), served_->home.path() / "lean.db");
  // A detached document keeps its file name behind a fixed marker, so the row still says which
  // file it was without pointing anywhere on the disk.
  EXPECT_EQ(column(*db, "SELECT source_path AS v FROM documents"),
            std::set<std::string>{Json("__source_detached__/other.pdf").dump()});

  // A source deleted since: that document detached and counted.
  const fs::path source = served_->home.path() / "other" / "other.pdf";
  // The bytes are kept so that the source can be put back as soon as the backup is made. other_ is
  // shared, and tests that run later need its document to be there.
  const std::string bytes = testing::read_file(source);
  fs::remove(source);
  const Json gone = backup(*other_, served_->home.path() / "gone");
  testing::write_file(source, bytes);
  EXPECT_EQ(gone["sources_not_copied"], 1);
  EXPECT_EQ(gone["artifact_count"], 0);
  auto gone_db = archived_db(gone["path"].get<std::string>(), served_->home.path() / "gone.db");
  EXPECT_EQ(column(*gone_db, "SELECT source_path AS v FROM documents"),
            std::set<std::string>{Json("__source_detached__/other.pdf").dump()});

  // Restored, a detached document keeps its marker.
  const Json r = ok("POST", "/backup/restore", Json{{"zip_path", gone["path"]}, {"matter_name", "   "}});
  EXPECT_EQ(r["matter_name"], "Other") << "a blank name keeps the backup's";
  EXPECT_EQ(r["artifact_count"], 0);
  // The marker has to come through unchanged. Were it treated as a path into the new workspace,
  // the row would name a file that does not exist.
  auto restored = read_db(workspace(r["new_job_id"]) / "matter.db");
  EXPECT_EQ(restored->scalar("SELECT source_path FROM documents"), "__source_detached__/other.pdf");
}

TEST_F(Backup, ArchivesAreNamedAfterTheMatterAndNeverOverwriteOneAnother) {
  // 2026-03-03 09:05:07 UTC, held still for both backups.
  set_clock_source_for_testing([] { return int64_t{1772528707} * 1000000; });
  const fs::path dest = served_->home.path() / "same-second";
  const Json first = backup(*job_, dest, false);
  const Json second = backup(*job_, dest, false);
  // The clock is shared by the whole process, so the held time is dropped straight after the two
  // backups and before any check.
  set_clock_source_for_testing({});
  EXPECT_EQ(first["filename"], "smith-sar-2024-25-2026-03-03T090507Z.orvbackup");
  // The first archive keeps the plain name and the second gets "-1" after the time, so neither
  // replaces the other.
  EXPECT_EQ(second["filename"], "smith-sar-2024-25-2026-03-03T090507Z-1.orvbackup");
  EXPECT_TRUE(fs::exists(dest / first["filename"].get<std::string>()));

  EXPECT_EQ(backup::archive_file_name("???", 1772528707), "matter-2026-03-03T090507Z.orvbackup");
  // Each run of other characters becomes one hyphen, hyphens already there are kept, and those at
  // the ends go. The accented letter is lost with the leading spaces, and " -- " gives one hyphen,
  // two kept and one more: four in all.
  EXPECT_EQ(backup::archive_file_name("  Équipe -- A/B  ", 1772528707, 2),
            "quipe----a-b-2026-03-03T090507Z-2.orvbackup");

  // The id has the right form but belongs to no Matter, so the answer is 404. The request after it
  // names a real Matter with a relative folder and gets 400.
  const auto [status, answer] =
      served_->call("POST", "/matters/0123456789abcdef0123456789abcdef/backup", Json{{"dest_dir", dest.string()}});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer["detail"], "Matter not found: 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(served_->call("POST", "/matters/" + *job_ + "/backup", Json{{"dest_dir", "relative/folder"}}).first, 400);
  // Passes if the staging folder is missing or empty; is_empty would throw on a missing one, so
  // existence is asked first.
  EXPECT_FALSE(fs::exists(served_->home.path() / "workspace" / ".staging") &&
               !fs::is_empty(served_->home.path() / "workspace" / ".staging"))
      << "staging folders are removed";
}

// Takes one good archive apart and builds spoiled ones from its members, each wrong in one
// respect, so that the message shows which check refused it. At the end an archive with an older
// schema number and stray members has to be accepted.
TEST_F(Backup, EveryArchiveARestoreMustRefuseIsRefusedInItsWordsAndNothingIsWritten) {
  const Json b = backup(*other_, served_->home.path() / "source-archive");
  std::map<std::string, std::string> good = members_of(b["path"].get<std::string>());
  const Json manifest = Json::parse(good.at("manifest.json"));
  const fs::path dir = served_->home.path() / "refused";
  // Takes the members by value, so a case can change its own set and leave `good` as it was. All
  // archives are built before the first is tried, so each needs its own file name.
  auto archive = [&](const std::string& name, std::map<std::string, std::string> members) {
    fixtures::Parts parts(members.begin(), members.end());
    fixtures::write_zip(dir / name, parts);
    return dir / name;
  };
  // The manifest is not among its own checksums, so it can be changed without bringing any digest
  // into line.
  auto with_manifest = [&](const std::string& name, const Json& changed) {
    std::map<std::string, std::string> members = good;
    members["manifest.json"] = changed.dump(2);
    return archive(name, members);
  };
  // A discarded value means "take the key out". Null would not do as the sign, since it is a value
  // a manifest could hold.
  auto edited = [&](const char* key, const Json& value) {
    Json m = manifest;
    if (value.is_discarded()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
    return m;
  };
  const Json missing = Json(Json::value_t::discarded);

  // inspect_passes marks the archives whose manifest is in order. Their fault lies in the members
  // or the database, so inspecting answers 200 and the restore is the one to refuse.
  struct Case {
    std::string what;
    fs::path path;
    std::string message;
    bool inspect_passes = false;
  };
  std::map<std::string, std::string> no_manifest = good;
  no_manifest.erase("manifest.json");
  std::map<std::string, std::string> swapped_db = good;
  // Sixteen bytes more are enough to break the recorded checksum, while the manifest stays as it
  // was.
  swapped_db["matter.db"] += std::string(16, '\0');
  std::map<std::string, std::string> no_source = good;
  std::string source_member;
  // This Matter has one document, so one source member is found. The assertion below stops the
  // test if none was, since the case would then remove nothing.
  for (const auto& [name, bytes] : good) {
    if (name.starts_with("source/")) source_member = name;
  }
  ASSERT_FALSE(source_member.empty());
  no_source.erase(source_member);
  Json without_db_manifest = manifest;
  // The checksum entry goes along with the member. Were it left, the restore would complain of a
  // listed member that is absent and never reach the check for matter.db.
  without_db_manifest["sha256_checksum_per_file"].erase("matter.db");
  std::map<std::string, std::string> no_db = good;
  no_db.erase("matter.db");
  no_db["manifest.json"] = without_db_manifest.dump(2);
  // The archive's database changed by `sql`, its checksum brought in line.
  auto with_db = [&](const std::string& name, const std::string& sql) {
    const fs::path scratch = served_->home.path() / ("scratch-" + name + ".db");
    testing::write_file(scratch, good.at("matter.db"));
    {
      auto db = db::Database::open(scratch.string());
      db->execute_script(sql);
      // Closed before the file is read back, so that the changes are in the file itself and not
      // held by an open connection.
      db->close();
    }
    std::map<std::string, std::string> members = good;
    members["matter.db"] = testing::read_file(scratch);
    Json m = manifest;
    // With the right checksum the archive gets past the integrity check, so the refusal has to
    // come from what the database holds.
    m["sha256_checksum_per_file"]["matter.db"] = sha256_hex(members["matter.db"]);
    members["manifest.json"] = m.dump(2);
    return archive(name, members);
  };
  const fs::path secret = served_->home.path() / "private" / "diary.pdf";
  // The file really exists, so the last case cannot be refused merely because its path leads
  // nowhere.
  fixtures::write_simple_pdf(secret, 1, "A private diary entry");
  testing::write_file(dir / "not-a-zip.orvbackup", "this is not a zip");
  const std::string whole = testing::read_file(b["path"].get<std::string>());
  // A zip's directory is closed by a record at the very end of the file, so cutting off 200 bytes
  // leaves an archive that cannot be opened.
  testing::write_file(dir / "truncated.orvbackup", whole.substr(0, whole.size() - 200));

  // The cases go from the file itself, through the manifest, to the members and the database. The
  // format version has to be the text "2": the number 2 is refused, and the message shows it
  // without quotes. The deeply nested manifest has to be turned away for its depth with a sentence
  // of its own, since a parser that calls itself for each level could run out of stack.
  const std::vector<Case> cases = {
      {"no such file", dir / "absent.orvbackup", "backup file not found: " + (dir / "absent.orvbackup").string()},
      {"not a zip", dir / "not-a-zip.orvbackup", "The selected file is not a valid backup archive."},
      {"truncated", dir / "truncated.orvbackup", "The selected file is not a valid backup archive."},
      {"no manifest", archive("a.orvbackup", no_manifest),
       "This backup is missing its manifest and cannot be restored."},
      {"manifest not JSON", archive("b.orvbackup", {{"manifest.json", "{not json"}, {"matter.db", good["matter.db"]}}),
       "This backup's manifest is unreadable."},
      {"manifest nested a million deep",
       archive("b2.orvbackup",
               {{"manifest.json", "{\"a\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}"},
                {"matter.db", good["matter.db"]}}),
       "This backup's manifest cannot be read: it is nested more than 64 levels deep, which no backup Velloran writes "
       "is. It cannot be restored."},
      {"format 1", with_manifest("c.orvbackup", edited("orvbackup_format_version", "1")),
       "This backup uses format version '1'; this build of Velloran only supports version '2'."},
      {"format as a number", with_manifest("d.orvbackup", edited("orvbackup_format_version", 2)),
       "This backup uses format version 2; this build of Velloran only supports version '2'."},
      {"no format", with_manifest("e.orvbackup", edited("orvbackup_format_version", missing)),
       "This backup uses format version None; this build of Velloran only supports version '2'."},
      {"another product", with_manifest("f.orvbackup", edited("product", "elsewhere")),
       "This is a 'elsewhere' backup; it cannot be restored in 'velloran'."},
      {"schema missing", with_manifest("g.orvbackup", edited("schema_version", missing)),
       "This backup's manifest is missing a valid schema_version."},
      {"schema as text", with_manifest("h.orvbackup", edited("schema_version", "13")),
       "This backup's manifest is missing a valid schema_version."},
      {"schema from the future", with_manifest("i.orvbackup", edited("schema_version", 14)),
       "This backup is from a newer version of Velloran (schema 14). Please update Velloran and try again."},
      {"no checksums", with_manifest("j.orvbackup", edited("sha256_checksum_per_file", missing)),
       "This backup's manifest is missing per-file checksums."},
      {"a listed member absent", archive("k.orvbackup", no_source),
       "Backup is missing expected member: " + source_member, true},
      {"matter.db replaced", archive("l.orvbackup", swapped_db), "This backup file is corrupt or has been modified.",
       true},
      {"no matter.db", archive("m.orvbackup", no_db), "This backup is missing its matter.db and cannot be restored.",
       true},
      {"a view that refers to itself", with_db("n.orvbackup", "CREATE VIEW loop AS SELECT * FROM loop;"),
       "This backup cannot be restored: its database holds a view Velloran never writes (loop).", true},
      {"a trigger", with_db("o.orvbackup", "CREATE TRIGGER t AFTER INSERT ON documents BEGIN SELECT 1; END;"),
       "This backup cannot be restored: its database holds a trigger Velloran never writes (t).", true},
      {"a document pointing at a file of this machine",
       with_db("p.orvbackup", "UPDATE documents SET source_path = '" + secret.string() + "';"),
       "This backup cannot be restored: its document other.pdf"
       " points at a file the archive does not carry, and a restore reads only what the archive holds.",
       true},
  };
  // Taken once, after all archives are built, and compared after each refusal, so a case that
  // leaves something behind is named by its trace.
  const auto state = live_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [inspect_status, inspected] = served_->call("POST", "/backup/inspect", Json{{"zip_path", c.path}});
    if (c.inspect_passes) {
      EXPECT_EQ(inspect_status, 200);
      EXPECT_EQ(inspected["manifest"]["matter_id"], *other_);
    } else {
      EXPECT_EQ(inspect_status, 400);
      EXPECT_EQ(inspected["detail"], c.message);
    }
    const auto [status, answer] = served_->call("POST", "/backup/restore", Json{{"zip_path", c.path}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["detail"], c.message);
    EXPECT_EQ(live_state(), state) << "nothing written";
  }

  // An older schema is healed forward and said to be; a member that climbs out stays in.
  std::map<std::string, std::string> older = good;
  // Only the number in the manifest changes; the database in the archive is the same as before.
  // The answer's source version and migration flag therefore follow what the manifest says.
  older["manifest.json"] = edited("schema_version", 12).dump(2);
  // Neither added member is in the manifest's checksums. Stripped of its leading dots the second
  // is called "matter.db", so a restore that unpacked by the cleaned name alone would write it
  // over the database it had just checked. The first must not appear even under its cleaned name.
  older["../../climbed-out.txt"] = "outside?";
  older["../matter.db"] = "an unverified database that must not replace the verified one";
  const Json r = ok("POST", "/backup/restore", Json{{"zip_path", archive("older.orvbackup", older)}});
  EXPECT_EQ(r["source_schema_version"], 12);
  EXPECT_EQ(r["cross_version_migration"], true);
  // Nowhere in this test's home, nor beside it (the folder above holds other
  // tests' homes, made and removed as they run: only its own entries are read).
  std::error_code ec;
  for (fs::recursive_directory_iterator e(served_->home.path(), ec), end; !ec && e != end; e.increment(ec)) {
    EXPECT_NE(e->path().filename(), "climbed-out.txt") << e->path();
  }
  EXPECT_FALSE(fs::exists(served_->home.path().parent_path() / "climbed-out.txt"));
}

// Every row of a Matter, table by table in row order, its registry row first.
using Rows = std::vector<std::pair<std::string, std::vector<Json>>>;
// Entry 0 is the registry's row and the rest follow kMatterTables. Rows are copied out as JSON, so
// the result can still be compared after the Matter has been deleted. The rowid order is what lets
// original and restored rows be paired by position.
Rows rows_of(const fs::path& home, const std::string& job) {
  Rows out;
  auto registry = db::Database::open_read_only((home / "registry.db").string());
  std::vector<Json> jobs;
  for (const db::Row& r : registry->query("SELECT * FROM jobs WHERE job_id = ?", {job})) jobs.push_back(r.json());
  out.emplace_back("jobs", jobs);
  auto m = db::Database::open_read_only((home / "workspace" / job / "matter.db").string());
  for (const char* table : kMatterTables) {
    std::vector<Json> rows;
    for (const db::Row& r : m->query(std::string("SELECT * FROM ") + table + " ORDER BY rowid"))
      rows.push_back(r.json());
    out.emplace_back(table, rows);
  }
  return out;
}

// The restored rows equal the original ones with every identifier replaced
// by its new one; only the paths of the new workspace (and the renders it
// will make again) and the name given at restore differ.
void expect_equal_under_new_ids(const Rows& original, const Rows& restored) {
  const std::set<std::string> moved = {"jobs.workspace_path", "jobs.matter_name", "documents.source_path",
                                       "pages.render_path", "outputs.file_path"};
  std::map<std::string, std::string> new_id;  // every primary key, old -> new, rows paired in order
  ASSERT_EQ(original.size(), restored.size());
  // This pass has to cover all tables before any value is compared, because a row can refer to a
  // table further on: candidates name their propagation group, and the groups come later in the
  // list.
  for (size_t t = 0; t < original.size(); ++t) {
    ASSERT_EQ(original[t].second.size(), restored[t].second.size()) << original[t].first;
    for (size_t i = 0; i < original[t].second.size(); ++i) {
      const Json& a = original[t].second[i];
      const Json& b = restored[t].second[i];
      const std::string key = a.begin().key();  // each table's first column is its key
      // Equal keys would mean that a row kept its old id. The sizes were asserted first, so
      // indexing the restored rows by `i` stays in range.
      ASSERT_NE(a[key], b[key]) << original[t].first;
      new_id[a[key].get<std::string>()] = b[key].get<std::string>();
    }
  }
  for (size_t t = 0; t < original.size(); ++t) {
    const std::string& table = original[t].first;
    for (size_t i = 0; i < original[t].second.size(); ++i) {
      const Json& a = original[t].second[i];
      const Json& b = restored[t].second[i];
      for (const auto& [column, value] : a.items()) {
        if (moved.count(table + "." + column)) continue;
        ASSERT_TRUE(b.contains(column)) << table << "." << column;
        // A text that is exactly an old id has to have become its new one; any other value has to
        // be unchanged. With "a1" paired to "b7", a page_id of "a1" is expected as "b7", while a
        // category such as "person_name" is expected as it is. An id inside a longer text is not
        // replaced here.
        auto mapped = value.is_string() ? new_id.find(value.get<std::string>()) : new_id.end();
        const Json expected = mapped != new_id.end() ? Json(mapped->second) : value;
        EXPECT_EQ(b[column], expected) << table << "." << column << " of row " << i;
      }
    }
  }
}

TEST_F(Backup, AnArchiveThatWouldNotFitOnTheDiskIsRefusedBeforeAnythingIsWritten) {
  const Json b = backup(*other_, served_->home.path() / "roomy");
  std::map<std::string, std::string> members = members_of(b["path"].get<std::string>());
  // A thousand small members each recorded as four gigabytes: terabytes no disk here holds.
  for (int i = 0; i < 1000; ++i) members["padding/" + std::to_string(i)] = "x";
  const fs::path zip = served_->home.path() / "roomy" / "huge.orvbackup";
  fixtures::write_zip(zip, fixtures::Parts(members.begin(), members.end()));
  // 0xFFFFFF00 is 4,294,967,040 bytes, just under the value zip keeps as its sign for 64-bit
  // sizes. A thousand of them make about 4.29 trillion bytes, which divided by 2^30 rounds to the
  // 4000.0 GB in the message. The archive itself stays small, since only the recorded sizes
  // change.
  fixtures::declare_size_in_zip_bytes(zip, "padding/", 0xFFFFFF00u);
  const auto state = live_state();
  const auto [status, answer] = served_->call("POST", "/backup/restore", Json{{"zip_path", zip}});
  EXPECT_EQ(status, 400) << answer.dump();
  // An answer whose detail is not text is shown whole, so a failure prints it and the conversion
  // does not throw.
  const std::string detail = answer["detail"].is_string() ? answer["detail"].get<std::string>() : answer.dump();
  // The free space differs from one machine to the next, so the message is checked up to that
  // figure and after it.
  EXPECT_TRUE(detail.starts_with("This backup unpacks to 4000.0 GB, and the disk holding Velloran's workspace has "))
      << detail;
  EXPECT_TRUE(detail.ends_with(" free. Free some space, or restore it on a computer with more room.")) << detail;
  EXPECT_EQ(live_state(), state) << "nothing written";
}

TEST_F(Backup, AMatterDeletedAndRestoredTwiceComesBackRowForRowAndPacksAgain) {
  testing::ScopedEnv home{"HOME", served_->home.path().string()};
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (served_->home.path() / ".local" / "share").string()};
  // A Matter of its own to delete: the suite's one restored.
  const Json first = backup(*job_, served_->home.path() / "round-trip");
  const std::string copy = ok("POST", "/backup/restore", Json{{"zip_path", first["path"]}})["new_job_id"];
  const Json archived = backup(copy, served_->home.path() / "round-trip");
  // Has to be read before the delete, which leaves the archive as the only way back to these rows.
  const Rows original = rows_of(served_->home.path(), copy);
  std::map<std::string, std::string> digests;
  // Entry 1 holds the documents. Their hashes are kept by file name, because the ids will be new
  // after each restore.
  for (const Json& d : original[1].second) digests[d["filename"]] = d["source_hash"];
  ASSERT_EQ(served_->client().Delete("/api/v1/jobs/" + copy, served_->auth())->status, 204);
  ASSERT_EQ(served_->call("GET", "/jobs/" + copy).first, 404);

  std::vector<std::string> restored;
  // The second round shows that the first neither used up nor changed the archive, and that two
  // Matters from one backup can stand side by side.
  for (int i = 0; i < 2; ++i) {
    const Json r = ok("POST", "/backup/restore", Json{{"zip_path", archived["path"]}});
    restored.push_back(r["new_job_id"]);
    EXPECT_EQ(r["matter_name"], "Smith SAR — 2024/25");
    SCOPED_TRACE("restore " + std::to_string(i + 1));
    // Both restores are compared with the deleted Matter and not with each other, so a difference
    // cannot hide by being the same in both.
    expect_equal_under_new_ids(original, rows_of(served_->home.path(), restored.back()));
    auto m = read_db(workspace(restored.back()) / "matter.db");
    for (const db::Row& d : m->query("SELECT filename, source_path FROM documents")) {
      EXPECT_EQ(sha256_file_hex(d.text("source_path")), digests.at(d.text("filename"))) << d.text("filename");
    }
  }
  EXPECT_NE(restored[0], restored[1]);

  // Redacted again, the restored Matter delivers a pack that verifies.
  const std::string job = restored[1];
  // No review calls come before this: the decisions brought back by the restore have to be enough
  // for redaction to run.
  ok("POST", "/jobs/" + job + "/apply-redaction");
  wait_while(job, "redacting");
  const Json built = ok("POST", "/matters/" + job + "/disclosure-pack",
                        Json{{"dest_dir", (served_->home.path() / "round-trip-pack").string()}});
  const exporting::PackVerification v =
      exporting::verify_pack(built["zip_path"].get<std::string>(), contracts_dir() / "disclosure.schema.v1.json");
  // Each problem is reported with its file and reason first, since the check after it can only say
  // yes or no.
  for (const auto& p : v.problems) ADD_FAILURE() << p.file << ": " << p.reason;
  EXPECT_TRUE(v.verified());
}

TEST(BackupCutOff, ARestoreCutOffLeavesNoMatterAndItsLeftoversAreClearedOrOfferedAtTheNextStart) {
  // What a process ended mid-restore leaves: its staging folder, and a
  // workspace folder whose rows never reached the registry.
  const std::string orphan = "0123456789abcdef0123456789abcdef";
  // The leftovers are planted in the set-up callback, under the app's own workspace root, so that
  // they are already there when the start-up clearing is looked for below.
  Served served([&](api::ApiApp& app) {
    const fs::path root = app.options().workspace_root;
    testing::write_file(root / ".staging" / "restore-1" / "matter.db", "half");
    testing::write_file(root / orphan / "source" / "a.pdf", "%PDF-1.4");
  });
  const fs::path root = served.home.path() / "workspace";
  // The staging folder itself stays and only its contents go; is_empty would throw if the folder
  // were missing.
  EXPECT_TRUE(fs::is_empty(root / ".staging")) << "the staging left behind is gone";
  EXPECT_EQ(served.ok("GET", "/jobs")["total"], 0) << "no Matter was made";
  const Json left = served.ok("GET", "/workspaces/left-behind");
  ASSERT_EQ(left["count"], 1);
  EXPECT_EQ(left["workspaces"][0]["id"], orphan) << "the half-made workspace is offered for clean-up";
  // "%PDF-1.4" is eight characters and the only file in the orphaned folder. The "half" in staging
  // is not part of the sum.
  EXPECT_EQ(left["total_bytes"], 8);
  EXPECT_EQ(left["workspaces"][0]["bytes"], 8);
}

TEST(BackupNames, MemberNamesAreMadeSafeForExtraction) {
  // Backslashes count as separators, and a drive or a leading slash is dropped. A ".." is taken
  // out and not followed, so "a/./b/../c" gives "a/b/c" and not "a/c". From ".." alone nothing
  // remains, so a caller has to be ready for an empty path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"source/abc.pdf", "source/abc.pdf"},    {"../../x", "x"},        {"/etc/passwd", "etc/passwd"},
      {"C:\\Windows\\x.dll", "Windows/x.dll"}, {"a/./b/../c", "a/b/c"}, {"..", ""}};
  for (const auto& [name, safe] : cases) EXPECT_EQ(backup::safe_member_path(name), safe) << name;
}

}  // namespace
}  // namespace velloran::api
