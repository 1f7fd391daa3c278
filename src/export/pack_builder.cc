/*
 * Assembles a disclosure pack for one Matter: it fills a fresh export folder with redacted
 * outputs, manifests, a redaction schedule, audit files and a readme, describes them in
 * disclosure.json, and zips the folder. One builder object carries the state, and build() fixes
 * the order of the steps. The blocks on excluded files and documents also set counters that the
 * totals and the readme read afterwards, so they must run first. Problems the pack can live with
 * become warnings returned to the caller, while the others throw. The schema check comes before
 * disclosure.json is written, and the zip comes after every file is in place.
 */
#include "export/pack_builder.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/json_schema.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/resources.h"
#include "common/text.h"
#include "common/version.h"
#include "common/worker_pool.h"
#include "db/review_action_repository.h"
#include "export/decisions_log.h"
#include "export/pack_manifest.h"
#include "export/pack_names.h"
#include "export/pack_wording.h"
#include "export/pack_zip.h"
#include "export/stored_deflate.h"

namespace velloran::exporting {

namespace fs = std::filesystem;

namespace {

// The stored text, or `fallback` when it is null or empty.
std::string text_or(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

void write_json(const fs::path& path, const Json& value) { write_file_atomically(path, pack_json_text(value)); }

// An empty map gives an empty object, not null. Keys come in the map's sorted order, so equal
// counts are added in the same order each time.
Json counts_object(const std::map<std::string, int64_t>& counts) {
  Json out = Json::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

// Serves one build. The warnings and the reason counts are only ever added to, so a second build()
// on the same object would count the exclusions twice; assemble_pack makes a new builder for each
// pack.
class PackBuilder {
 public:
  // Keeps references, not copies: the matter and the options must outlive the builder.
  PackBuilder(const PackMatter& matter, const DisclosurePackOptions& options) : matter_(matter), options_(options) {}

  BuiltPack build();

 private:
  void prepare_root();
  // A disclosed document that will have an entry: its member names, given
  // in the order of the documents.
  struct Planned {
    // Points into matter_.disclosed, so that vector must not change while a build runs.
    const PackDocument* doc;
    std::string member, manifest_member;
  };
  // Its files in the export root: the output copied and the pack-safe
  // manifest, with their digests and the manifest's tally (the manifest
  // itself is not kept, so memory does not grow with the Matter).
  struct EntryFiles {
    // Its SHA-256 goes into the document's entry and its CRC-32 to the zip step, both from the one
    // copying pass.
    CopiedFile redacted;
    std::string manifest_sha256;
    EntryTally tally;
  };
  // Warns and answers nothing when the document has no output or manifest.
  std::optional<Planned> plan_entry(const PackDocument& doc);
  // Fills `files` (one for each of `planned`) and writes the redaction
  // schedule, answering its two paths: the copies on one thread, the
  // manifests and then the schedule on another.
  std::pair<fs::path, fs::path> write_member_files(const std::vector<Planned>& planned,
                                                   std::vector<EntryFiles>& files) const;
  void write_manifest(const Planned& planned, EntryFiles& files) const;
  Json document_entry(const Planned& planned, const EntryFiles& files) const;
  std::optional<fs::path> write_provenance();
  bool add_cover_letter();
  Json excluded_files_block();
  Json excluded_documents_block();
  Json coverage();
  Json identity_blocks(Json& pack);
  // Each warning goes both to the log and to the list handed back with the pack, so a caller can
  // show what was left out.
  void warn(const std::string& text) {
    log::warning("disclosure_pack.warning", {{"job_id", job_id_}, {"warning", text}});
    warnings_.push_back(text);
  }

  const PackMatter& matter_;
  const DisclosurePackOptions& options_;
  // Members are initialised in the order they are declared, so this reference and the next must
  // stay below matter_, which they read.
  const std::string& job_id_ = matter_.job_id;
  const db::MatterRecord& job_ = matter_.job;
  fs::path exports_, root_;
  MemberNamer namer_;
  std::vector<std::string> warnings_;
  // Filled by excluded_documents_block() and then read for the readme; empty until that has run.
  std::map<std::string, int64_t> excluded_by_reason_;
  // Set by excluded_files_block(), and left at 0 when there are no such files to report.
  int64_t not_imported_ = 0;
};

// Starts from an empty folder, because the whole folder is zipped later and a file left by an
// earlier build would end up in the pack. Paths made from root_ inherit its extended-length form.
void PackBuilder::prepare_root() {
  exports_ = matter_.workspace / "exports";
  root_ = fs::path(extended_length_path((exports_ / job_id_).string()));
  // A folder that does not exist yet is no error here. The loop below also creates the parent
  // folders.
  fs::remove_all(root_);
  for (const char* sub : {"redacted", "manifests", "audit"}) fs::create_directories(root_ / sub);
}

// Both checks come before a member name is asked for, so a skipped document takes none. The
// manifest is named by document id, while the output's name comes from the namer, which is also
// given the original filename.
std::optional<PackBuilder::Planned> PackBuilder::plan_entry(const PackDocument& doc) {
  const std::string& filename = doc.row.filename;
  if (!doc.output) {
    warn("Document " + filename + " has no redacted output on disk — skipping.");
    return std::nullopt;
  }
  if (!doc.manifest) {
    warn("Document " + filename + " has no manifest — skipping.");
    return std::nullopt;
  }
  const std::string& id = doc.row.document_id;
  return Planned{&doc, namer_.member(id, filename), "manifests/" + id + ".json"};
}

std::pair<fs::path, fs::path> PackBuilder::write_member_files(const std::vector<Planned>& planned,
                                                              std::vector<EntryFiles>& files) const {
  // Sized before the threads start, so that neither makes the vector grow under the other. They
  // share its elements without a lock because they write different fields: one the copied file,
  // the other the manifest digest and the tally.
  files.resize(planned.size());
  std::pair<fs::path, fs::path> schedule;
  // Copying and hashing the outputs is most of a pack's time; the manifests
  // and the schedule together take about as long. The two run side by side
  // rather than document by document on each thread, since the text is all
  // allocation and the heap is one arena (see tune_heap_for_renders).
  for_each_index(2, usable_cores(), [&](size_t part) {
    // Part 0 does the copies and part 1 the rest. Both write through references to this function's
    // locals, and the schedule paths are returned right after, so both parts must have finished
    // when the call returns.
    if (part == 0) {
      for (size_t i = 0; i < planned.size(); ++i) {
        files[i].redacted = copy_file_digested(planned[i].doc->output->file_path, root_ / planned[i].member);
      }
      return;
    }
    for (size_t i = 0; i < planned.size(); ++i) write_manifest(planned[i], files[i]);
    schedule = write_redaction_schedule(matter_.schedule, root_);
  });
  return schedule;
}

// The digest is taken from the same text that is written, so the file need not be read back. Only
// the digest and the tally outlive the call.
void PackBuilder::write_manifest(const Planned& planned, EntryFiles& files) const {
  PackManifest manifest = pack_manifest(*planned.doc->manifest);
  write_file_atomically(root_ / planned.manifest_member, manifest.text);
  files.manifest_sha256 = sha256_hex(manifest.text);
  files.tally = std::move(manifest.tally);
}

Json PackBuilder::document_entry(const Planned& planned, const EntryFiles& files) const {
  const PackDocument& doc = *planned.doc;
  const db::OutputRecord& output = *doc.output;
  const EntryTally& tally = files.tally;
  // A validation still pending at export time is reported as "skipped", and build() counts it that
  // way too.
  const std::string validation = output.validation_status == "pending" ? "skipped" : output.validation_status;
  const bool handoff = job_.source_mode == "handoff_bundle";
  // The page count is the sum of both kinds: 3 rasterised and 7 copied pages give 10. The
  // redaction total prefers the manifest's categorised count and falls back to the output record's
  // own when that is 0. The source record id is filled only for a handoff Matter.
  return Json{{"document_id", doc.row.document_id},
              {"original_filename", doc.row.filename},
              {"redacted_path", planned.member},
              {"redacted_sha256", files.redacted.sha256},
              {"redacted_pages", output.pages_rasterised + output.pages_copied},
              {"original_path", nullptr},
              {"original_sha256", nullptr},
              {"manifest_path", planned.manifest_member},
              {"manifest_sha256", files.manifest_sha256},
              {"pages_rasterised", output.pages_rasterised},
              {"pages_copied", output.pages_copied},
              {"total_redactions", tally.categorised > 0 ? tally.categorised : output.total_redactions},
              {"redactions_by_category", counts_object(tally.by_category)},
              {"redactions_by_tag", counts_object(tally.by_tag)},
              {"validation_status", validation},
              {"validation_json", output.validation()},
              {"source_record_id", handoff ? json_or_null(doc.row.source_id) : Json(nullptr)}};
}

// Answers nothing, with a warning, when the provenance cannot be made. It does not throw for a bad
// bundle itself; build() later refuses to finish a handoff pack without the file.
std::optional<fs::path> PackBuilder::write_provenance() {
  const std::string bundle = job_.source_path.value_or("");
  // With an error code, a path that cannot be examined counts as not there instead of throwing.
  std::error_code ec;
  if (bundle.empty() || !fs::exists(bundle, ec)) {
    warn("Handoff bundle path is no longer accessible — provenance file omitted.");
    return std::nullopt;
  }
  try {
    const std::vector<std::string> names = zip_member_names(bundle);
    std::optional<std::string> found;
    if (std::find(names.begin(), names.end(), "handoff.json") != names.end()) {
      found = "handoff.json";
    } else {
      // Without a handoff.json at the top, one exactly one folder down will do:
      // "case/handoff.json" matches, "a/b/handoff.json" does not. With two such files the choice
      // would be arbitrary, so neither is taken.
      std::vector<std::string> nested;
      for (const std::string& n : names) {
        const auto slash = n.find('/');
        if (slash != std::string::npos && slash > 0 && n.substr(slash + 1) == "handoff.json") nested.push_back(n);
      }
      if (nested.size() == 1) found = nested.front();
    }
    if (!found) {
      warn("Could not locate handoff.json inside bundle for provenance.");
      return std::nullopt;
    }
    // A member that cannot be read, invalid JSON or a failed write lands in the handler below and
    // becomes a warning.
    const Json manifest = Json::parse(read_zip_member(bundle, *found));
    const fs::path file = root_ / "audit" / "handoff_provenance.json";
    write_json(file, Json{{"captured_at", format_iso_seconds(now_epoch_seconds())},
                          {"handoff_bundle_sha256", json_or_null(job_.handoff_bundle_sha256)},
                          {"handoff_version", json_or_null(job_.handoff_version)},
                          {"case_id", json_or_null(job_.handoff_case_id)},
                          {"manifest", manifest}});
    return file;
  } catch (const std::exception& e) {
    warn(std::string("Failed to read handoff bundle for provenance: ") + e.what());
    return std::nullopt;
  }
}

// A letter that was not asked for is passed over silently, and a path that does not exist only
// warns. A file that exists but is not a PDF stops the build.
bool PackBuilder::add_cover_letter() {
  if (!options_.cover_letter_path || trim(*options_.cover_letter_path).empty()) return false;
  const fs::path src = fs::path(expand_user(*options_.cover_letter_path));
  std::error_code ec;
  if (!fs::exists(src, ec)) {
    warn("Cover letter path not found, skipping: " + src.string());
    return false;
  }
  // Cut down to the bytes actually read. A file of 3 bytes leaves 3, and one that cannot be opened
  // leaves none, so neither can match the five-byte PDF signature.
  std::string head(5, '\0');
  {
    std::ifstream in(src, std::ios::binary);
    in.read(head.data(), 5);
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  }
  // Both the extension and the first bytes must agree. "Letter.PDF" passes the first test because
  // case is ignored, but a text file renamed to .pdf fails the second.
  if (to_lower_ascii(src.extension().string()) != ".pdf" || head != "%PDF-") {
    throw DisclosurePackError("Cover letter must be a PDF — '" + src.filename().string() +
                              "' is not. Convert it to PDF and try again.");
  }
  fs::copy_file(src, root_ / "cover-letter.pdf", fs::copy_options::overwrite_existing);
  return true;
}

// Answers null when nothing is stored or no record stands for a file, and then leaves
// not_imported_ at 0.
Json PackBuilder::excluded_files_block() {
  const std::optional<Json> stored = job_.excluded_files();
  if (!stored) return nullptr;
  const Json& records = *stored;
  int64_t files = 0;
  std::optional<int64_t> marked_total;
  for (const Json& r : records) {
    if (!r.is_object()) continue;
    // A "truncated" record is a marker that the stored list was cut short, not a file. Its total,
    // when it is an integer, replaces the count of listed records: 100 records and a marker with
    // total 340 are reported as 340.
    if (r.value("kind", "") == "truncated") {
      if (r.contains("total") && r["total"].is_number_integer()) marked_total = r["total"].get<int64_t>();
    } else {
      ++files;
    }
  }
  if (files == 0) return nullptr;
  not_imported_ = marked_total.value_or(files);
  // The block gives the number and a note but leaves the file list null, so the names stored with
  // the Matter are not repeated here.
  return Json{{"count", not_imported_},
              {"note", std::to_string(not_imported_) +
                           " source file(s) in the source folder could not be included in this disclosure (unsupported "
                           "format or conversion failure). You may request their inclusion."},
              {"files", nullptr}};
}

Json PackBuilder::excluded_documents_block() {
  if (matter_.excluded.empty()) return nullptr;
  // Sorts pointers into matter_.excluded, which spares copying the records and leaves the matter
  // as it was.
  std::vector<const db::DocumentRecord*> sorted;
  for (const PackDocument& d : matter_.excluded) sorted.push_back(&d.row);
  std::sort(sorted.begin(), sorted.end(), [](const db::DocumentRecord* a, const db::DocumentRecord* b) {
    // Times are compared as text, and a missing one counts as empty and so comes first. The
    // document id breaks ties, which keeps the order the same from build to build.
    const std::string at_a = a->excluded_at.value_or(""), at_b = b->excluded_at.value_or("");
    return at_a != at_b ? at_a < at_b : a->document_id < b->document_id;
  });
  Json list = Json::array();
  for (const db::DocumentRecord* d : sorted) {
    // A missing or empty reason is counted under "other", so the counts by reason add up to the
    // number of excluded documents.
    const std::string reason = text_or(d->exclusion_reason, "other");
    ++excluded_by_reason_[reason];
    // A suppressed note is replaced by null, but the flag stays in the entry, so its reader can
    // tell a withheld note from one never written.
    const bool suppressed = d->exclusion_note_suppressed;
    list.push_back(Json{{"document_id", d->document_id},
                        {"reason", reason},
                        {"note", suppressed ? Json(nullptr) : json_or_null(d->exclusion_note)},
                        {"note_suppressed", suppressed},
                        {"duplicate_of", json_or_null(d->exclusion_duplicate_of)},
                        {"excluded_at", json_or_null(d->excluded_at)}});
  }
  // The reason counts are complete only after the loop above, and both the table and the sentence
  // use them.
  return Json{{"count", sorted.size()},
              {"by_reason", counts_object(excluded_by_reason_)},
              {"note", operator_exclusions_sentence(excluded_by_reason_) + " " +
                           where_each_exclusion_is("audit/decisions.jsonl")},
              {"documents", list}};
}

// Counts the disclosed documents on which detection ran, and how many each detector family
// covered. Excluded documents add only their number.
Json PackBuilder::coverage() {
  const std::set<std::string>& detector_boxes = matter_.documents_with_detector_boxes;
  int64_t ran = 0;
  bool any_stamp = false, any_detector_box = false;
  FamilyCounts families;
  for (const PackDocument& doc : matter_.disclosed) {
    const db::DocumentRecord& d = doc.row;
    const bool stamp =
        d.detected_signatures_at.has_value() || d.detected_pii_at.has_value() || d.detected_credentials_at.has_value();
    // A box made by a detector is taken as proof that detection ran, even on a document without a
    // stamp.
    const bool boxes = detector_boxes.count(d.document_id) > 0;
    any_stamp = any_stamp || stamp;
    any_detector_box = any_detector_box || boxes;
    ran += stamp || boxes;
    families.signatures += d.detected_signatures_at.has_value();
    families.pii += d.detected_pii_at.has_value();
    families.credentials += d.detected_credentials_at.has_value();
    families.pro_pii += d.detected_pro_pii_at.has_value();
    families.identifiers += d.detected_identifiers_at.has_value();
  }
  // Matters detected before the per-document stamps existed: the boxes show detection ran.
  if (any_detector_box && !any_stamp) {
    // Without stamps, the boxes cannot show which document each family covered, so these three
    // families are credited with all disclosed documents: five documents with a box in just one
    // give 5 for each. A single stamp anywhere turns this fallback off.
    const auto n = static_cast<int64_t>(matter_.disclosed.size());
    families.signatures = families.pii = families.credentials = n;
  }
  return detection_coverage(ran, static_cast<int64_t>(matter_.disclosed.size()), families,
                            static_cast<int64_t>(matter_.excluded.size()));
}

// Adds its blocks to the pack it is given; build() relies on that change and ignores the returned
// value.
Json PackBuilder::identity_blocks(Json& pack) {
  const std::optional<std::string> name = job_.matter_name;
  const bool handoff = job_.source_mode == "handoff_bundle";
  const bool policy = job_.detection_policy && !job_.detection_policy->empty();
  pack["produced_by"] =
      Json{{"tool", "velloran"},
           {"version", release_version()},
           {"engine_version", release_version()},
           {"operator", options_.operator_name ? Json(*options_.operator_name) : Json(nullptr)},
           {"detector_versions", policy ? Json{{"policy_present", "true"}} : Json{{"engine", release_version()}}}};
  pack["subject"] = Json{{"name", name && !name->empty() ? *name : "(unknown)"},
                         {"aliases", Json::array()},
                         {"email_addresses", job_.subject_emails()},
                         {"dob", nullptr}};
  const std::vector<std::string> requester_emails = job_.requester_emails();
  // The email addresses decide whether there is a requester: a stored name without an address
  // still gives null, while addresses without a name get the placeholder.
  pack["requester"] = requester_emails.empty() ? Json(nullptr)
                                               : Json{{"name", text_or(job_.requester_name, "(from handoff bundle)")},
                                                      {"relationship", text_or(job_.requester_relationship, "unknown")},
                                                      {"email_addresses", requester_emails}};
  const std::string source = job_.source_path.value_or("");
  // Both forms have the same keys, with null for those that do not apply, so a reader need not
  // test for their presence. For a local folder only the base name of its path is given, not where
  // it lay on the machine.
  pack["source"] =
      handoff ? Json{{"type", "handoff_bundle"},
                     {"local_folder_path", nullptr},
                     {"handoff_version", json_or_null(job_.handoff_version)},
                     {"case_id", json_or_null(job_.handoff_case_id)},
                     {"handoff_bundle_sha256", json_or_null(job_.handoff_bundle_sha256)}}
              : Json{{"type", "local_folder"},
                     {"local_folder_path", source.empty() ? Json(nullptr) : Json(basename_any_platform(source))},
                     {"handoff_version", nullptr},
                     {"case_id", nullptr},
                     {"handoff_bundle_sha256", nullptr}};
  return pack;
}

BuiltPack PackBuilder::build() {
  prepare_root();

  Json entries = Json::array();
  int64_t pages_rasterised = 0, pages_copied = 0, redactions = 0, passed = 0, failed = 0, skipped = 0;
  int64_t hidden_text_pages = 0;
  std::map<std::string, int64_t> by_category, by_tag;
  std::vector<Planned> planned;
  // Names are handed out here, on one thread and in document order, before the file work is split
  // up.
  for (const PackDocument& d : matter_.disclosed) {
    if (std::optional<Planned> p = plan_entry(d)) planned.push_back(std::move(*p));
  }
  std::vector<EntryFiles> files;
  const auto [schedule_csv, schedule_xlsx] = write_member_files(planned, files);
  std::map<std::string, uint32_t> crcs;  // by member, for the zip
  for (size_t i = 0; i < planned.size(); ++i) {
    // Keyed by the member's path inside the pack. Only the copied outputs are in this map;
    // manifests and the other files are not.
    crcs[planned[i].member] = files[i].redacted.crc32;
    Json entry = document_entry(planned[i], files[i]);
    // The totals are read back from the finished entry, so the summary is the sum of the very
    // numbers listed under each document.
    pages_rasterised += entry["pages_rasterised"].get<int64_t>();
    pages_copied += entry["pages_copied"].get<int64_t>();
    // A document without an integer count here adds nothing to the sum.
    const Json& validation = entry["validation_json"];
    if (validation.is_object() && validation.contains("hidden_text_pages") &&
        validation["hidden_text_pages"].is_number_integer())
      hidden_text_pages += validation["hidden_text_pages"].get<int64_t>();
    redactions += entry["total_redactions"].get<int64_t>();
    for (const auto& [k, v] : entry["redactions_by_category"].items()) by_category[k] += v.get<int64_t>();
    for (const auto& [k, v] : entry["redactions_by_tag"].items()) by_tag[k] += v.get<int64_t>();
    // Whatever is neither passed nor failed counts as skipped, so the three counts together equal
    // the number of entries.
    const std::string v = entry["validation_status"].get<std::string>();
    (v == "passed" ? passed : v == "failed" ? failed : skipped) += 1;
    entries.push_back(std::move(entry));
  }
  // Reached when each disclosed document was skipped in planning, or when there were none.
  if (entries.empty()) {
    throw DisclosurePackError(
        "No exportable documents in Matter — every document is failed or missing redacted output.");
  }

  const std::optional<DecisionsChain> chain =
      write_decisions_jsonl(*matter_.reviews, job_id_, root_ / "audit" / "decisions.jsonl");
  const bool handoff = job_.source_mode == "handoff_bundle";
  // A missing file is only noted here; the error for it comes after the schema check.
  const std::optional<fs::path> provenance = handoff ? write_provenance() : std::nullopt;
  const bool cover_letter = add_cover_letter();
  // This call and the next set not_imported_ and excluded_by_reason_. Moved below the total or the
  // readme, they would leave those with zeros and an empty table.
  const Json excluded_files = excluded_files_block();
  const Json excluded_documents = excluded_documents_block();
  const Json coverage_record = with_hidden_text_pages(coverage(), hidden_text_pages);
  // With 8 entries, 2 excluded documents and 3 files not imported, the total is 13.
  const int64_t matter_total = static_cast<int64_t>(entries.size() + matter_.excluded.size()) + not_imported_;
  const std::map<std::string, int64_t>& acts = matter_.review_acts;
  const bool any_document_act = acts.count("exclude_document") || acts.count("include_document");

  // The clock is read once, so the readme and disclosure.json state the same moment.
  const int64_t built_at = now_epoch_seconds();
  const std::optional<std::string> name = job_.matter_name;
  ReadmeInputs readme;
  // Without a name the readme is headed by the first eight characters of the job id, or by the
  // whole id when it is shorter.
  readme.matter_name = name && !name->empty() ? *name : "Matter " + job_id_.substr(0, 8);
  readme.matter_id = job_id_;
  if (name && !name->empty()) readme.subject = *name;
  readme.built_at = format_reader_utc(built_at);
  readme.disclosed = static_cast<int64_t>(entries.size());
  readme.not_imported = not_imported_;
  readme.excluded_by_reason = excluded_by_reason_;
  readme.matter_total = matter_total;
  readme.any_document_act = any_document_act;
  readme.coverage = coverage_record;
  readme.note = options_.readme_note;
  const Schedule& schedule = matter_.schedule;
  readme.schedule_rows = static_cast<int64_t>(schedule.rows.size());
  if (matter_.subject_items_kept) readme.subject_items_kept = *matter_.subject_items_kept;
  const CopyReport& copies = matter_.copies;
  for (const CopyGroupNote& g : copies.groups) {
    readme.copy_groups.push_back({g.kind, g.members, g.disclosed, g.excluded_as_copies, g.excluded_otherwise,
                                  g.contained, g.redactions_carried});
  }
  for (const WeakerCopy& w : copies.weaker) {
    // Joins up to two parts. With 2 unredacted and 1 not found the text reads "2 redactions, and 1
    // redaction whose words it does not show"; with none unredacted the joining words are dropped.
    std::string what;
    if (w.unredacted > 0) what = std::to_string(w.unredacted) + (w.unredacted == 1 ? " redaction" : " redactions");
    if (w.not_found > 0) {
      what +=
          std::string(what.empty() ? "" : ", and ") + std::to_string(w.not_found) +
          (w.not_found == 1 ? " redaction whose words it does not show" : " redactions whose words it does not show");
    }
    warn(w.copy + " is a copy of " + w.original + " but lacks " + what +
         " where the same words stand in it. Review it before sending: a copy must not be redacted less than its "
         "original.");
  }
  write_file_atomically(root_ / "README.md", default_readme(readme));

  Json pack = Json::object();
  pack["disclosure_version"] = "1";
  pack["matter_id"] = job_id_;
  pack["matter_name"] = name.value_or("");
  pack["matter_description"] = json_or_null(job_.matter_description);
  pack["produced_at"] = format_iso_seconds(built_at);
  identity_blocks(pack);
  pack["documents"] = entries;
  // Covers the documents in the pack only; excluded ones are not in these sums.
  pack["redaction_summary"] = Json{{"total_documents", entries.size()},
                                   {"total_pages_rasterised", pages_rasterised},
                                   {"total_pages_copied", pages_copied},
                                   {"total_redactions", redactions},
                                   {"redactions_by_category", counts_object(by_category)},
                                   {"redactions_by_tag", counts_object(by_tag)},
                                   {"validation_passed", passed},
                                   {"validation_failed", failed},
                                   {"validation_skipped", skipped}};
  pack["originals_included"] = false;
  pack["cover_letter_included"] = cover_letter;
  pack["excluded_files"] = excluded_files;
  // These two keys appear together or not at all, whereas excluded_files is present even when
  // null. Files that were not imported do not bring in the total by themselves.
  if (!excluded_documents.is_null()) {
    pack["excluded_documents"] = excluded_documents;
    pack["matter_total_documents"] = matter_total;
  }
  pack["detection_coverage"] = coverage_record;
  pack["pack_revision"] = 1;
  pack["decisions_chain"] = chain ? chain->to_json() : Json(nullptr);
  // The digests are taken from the files on disk, as they will go into the zip. The count is the
  // number of schedule rows, not the redaction total summed above.
  pack["redaction_schedule"] = Json{{"csv_path", kScheduleCsvName},
                                    {"csv_sha256", sha256_file_hex(schedule_csv)},
                                    {"xlsx_path", kScheduleXlsxName},
                                    {"xlsx_sha256", sha256_file_hex(schedule_xlsx)},
                                    {"redactions", schedule.rows.size()}};

  // A pack that breaks the contract stops here, before disclosure.json is written and before an
  // earlier archive is removed. The message quotes at most the first five errors.
  const std::vector<std::string> errors = schema_errors(contracts_dir() / "disclosure.schema.v1.json", pack);
  if (!errors.empty()) {
    std::string details;
    for (size_t i = 0; i < errors.size() && i < 5; ++i) details += (i ? "; " : "") + errors[i];
    throw DisclosurePackError("Assembled disclosure pack fails schema validation: " + details);
  }
  if (handoff && !provenance) {
    throw DisclosurePackError("Handoff Matter is missing audit/handoff_provenance.json — cannot export without it.");
  }
  // Must come before the zip, which takes its contents from this folder.
  write_json(root_ / "disclosure.json", pack);

  const fs::path retained = retained_pack_path(matter_.workspace, job_id_);
  // Collects errors from the removals so that they do not throw; a file that is not there is the
  // ordinary case on a first export.
  std::error_code ignored;
  fs::remove(retained, ignored);
  fs::remove(legacy_pack_path(matter_.workspace, job_id_), ignored);
  const std::string bundle_sha256 = zip_folder(root_, pack_stem(job_id_), retained, crcs);
  // Done only after zip_folder has returned, so if zipping throws, this file is still there.
  fs::remove(exports_ / "delivery.json", ignored);

  return {retained, bundle_sha256, pack, warnings_};
}

}  // namespace

// Tests the same two conditions as plan_entry(). The two must change together, or this set would
// no longer match the documents that get an entry.
std::set<std::string> documents_in_pack(const std::vector<PackDocument>& disclosed) {
  std::set<std::string> ids;
  for (const PackDocument& d : disclosed) {
    if (d.output && d.manifest) ids.insert(d.row.document_id);
  }
  return ids;
}

// The builder lives only for this call, so the references it holds are needed no longer than that.
BuiltPack assemble_pack(const PackMatter& matter, const DisclosurePackOptions& options) {
  return PackBuilder(matter, options).build();
}

}  // namespace velloran::exporting
