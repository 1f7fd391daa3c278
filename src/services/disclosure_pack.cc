#include "services/disclosure_pack.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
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
#include "export/decisions_log.h"
#include "export/pack_names.h"
#include "export/pack_wording.h"
#include "export/pack_zip.h"
#include "services/copy_report.h"
#include "services/matter_claims.h"
#include "services/matter_store.h"
#include "services/matter_subject.h"
#include "services/redaction_schedule.h"
#include "services/redaction_service.h"
#include "services/repos.h"
#include "services/review_states.h"

namespace velloran::services {

namespace fs = std::filesystem;

std::string pack_stem(const std::string& job_id) { return job_id.substr(0, 8) + "_disclosure"; }

fs::path retained_pack_path(const fs::path& workspace, const std::string& job_id) {
  return workspace / "exports" / (pack_stem(job_id) + ".zip");
}

fs::path legacy_pack_path(const fs::path& workspace, const std::string& job_id) {
  return workspace / "exports" / (job_id + "_disclosure.zip");
}

std::optional<Json> read_delivery_record(const fs::path& exports_folder) {
  try {
    std::ifstream in(exports_folder / "delivery.json");
    if (!in) return std::nullopt;
    Json record = Json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("path") || !record["path"].is_string()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> not_ready_reason(const DocumentSummary& document, bool has_manifest) {
  const db::DocumentStatus status = document.status;
  if (status == db::DocumentStatus::kRedacted && document.has_output && has_manifest) return std::nullopt;
  if (status == db::DocumentStatus::kFailed) {
    const std::string message = document.row.opt_text("error_message").value_or("");
    return !message.empty() ? message : "document failed during processing";
  }
  if (!has_manifest) return "no manifest built — finish redaction first";
  if (!document.has_output) return "no redacted output on disk";
  if (status != db::DocumentStatus::kRedacted) return "edited since last redaction — re-run Redact";
  return "not ready";
}

namespace {
constexpr const char* kDeliveringMarker = "delivering";
constexpr std::string_view kPartialPack = "_disclosure.zip.partial";
}  // namespace

bool remove_interrupted_delivery(const fs::path& exports_folder) {
  std::error_code ec;
  const fs::path marker = exports_folder / kDeliveringMarker;
  if (!fs::is_regular_file(marker, ec)) return false;
  std::string named;
  std::getline(std::ifstream(marker), named);
  bool removed = false;
  const fs::path partial(named);
  const std::string file = partial.filename().string();
  if (partial.is_absolute() && file.size() > kPartialPack.size() &&
      file.compare(file.size() - kPartialPack.size(), kPartialPack.size(), kPartialPack) == 0 &&
      fs::is_regular_file(fs::symlink_status(partial, ec))) {
    removed = fs::remove(partial, ec);
    if (removed) log::info("pack.interrupted_delivery_removed", {{"file", file}});
  }
  fs::remove(marker, ec);
  return removed;
}

int remove_interrupted_deliveries(const fs::path& workspace_root) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(workspace_root, ec), end; !ec && it != end; it.increment(ec)) {
    removed += remove_interrupted_delivery(it->path() / "exports");
  }
  return removed;
}

namespace {

std::string text_or(const Json& value, const std::string& fallback) {
  return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>() : fallback;
}

Json json_or_null(const Json& v) { return v.is_null() ? Json(nullptr) : v; }

// "a, b, c" of the first five names (file names, else ids).
std::string first_names(const std::vector<Json>& documents) {
  std::string out;
  for (size_t i = 0; i < documents.size() && i < 5; ++i) {
    out += (i ? ", " : "") + text_or(documents[i]["filename"], documents[i]["document_id"].get<std::string>());
  }
  return out;
}

// A list of texts stored as JSON text; anything else is empty.
std::vector<std::string> stored_list(const db::Row& row, const std::string& column) {
  std::vector<std::string> out;
  const Json parsed = Json::parse(row.opt_text(column).value_or(""), nullptr, false);
  if (!parsed.is_array()) return out;
  for (const Json& v : parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The pack is read by other people's tools, so its JSON is strict UTF-8: a
// byte of a file name that is not UTF-8 is written as U+FFFD.
void write_json(const fs::path& path, const Json& value) {
  write_file_atomically(path, value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Categories and tags over a manifest's entries: a flat `entries` (or
// `redactions`) list when present, plus every list under `entries_by_page`.
struct EntryTally {
  int64_t categorised = 0;
  std::map<std::string, int64_t> by_category;
  std::map<std::string, int64_t> by_tag;
};

EntryTally tally_entries(const Json& manifest) {
  EntryTally t;
  if (!manifest.is_object()) return t;
  auto count = [&t](const Json& list) {
    if (!list.is_array()) return;
    for (const Json& e : list) {
      if (!e.is_object()) continue;
      if (e.contains("category") && e["category"].is_string()) {
        const std::string category(trim(e["category"].get<std::string>()));
        if (!category.empty()) {
          ++t.categorised;
          ++t.by_category[category];
        }
      }
      const char* tag_key = e.contains("tags") ? "tags" : "operator_tags";
      if (e.contains(tag_key) && e[tag_key].is_array()) {
        for (const Json& tag : e[tag_key]) {
          if (tag.is_string() && !tag.get<std::string>().empty()) ++t.by_tag[tag.get<std::string>()];
        }
      }
    }
  };
  if (manifest.contains("entries")) {
    count(manifest["entries"]);
  } else if (manifest.contains("redactions")) {
    count(manifest["redactions"]);
  }
  if (manifest.contains("entries_by_page") && manifest["entries_by_page"].is_object()) {
    for (const auto& [page, list] : manifest["entries_by_page"].items()) count(list);
  }
  return t;
}

Json counts_object(const std::map<std::string, int64_t>& counts) {
  Json out = Json::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

class PackBuilder {
 public:
  PackBuilder(MatterStore& c, engine::EngineAdapter& adapter, std::string job_id, const DisclosurePackOptions& options)
      : c_(c), adapter_(adapter), job_id_(std::move(job_id)), options_(options) {}

  BuiltPack build();

 private:
  void check_and_split();
  void prepare_root();
  Json document_entry(const Json& document);
  std::optional<fs::path> write_provenance();
  bool add_cover_letter();
  Json excluded_files_block();
  Json excluded_documents_block();
  Json coverage();
  Json identity_blocks(Json& pack);
  void deliver(BuiltPack& built);
  void warn(const std::string& text) {
    log::warning("disclosure_pack.warning", {{"job_id", job_id_}, {"warning", text}});
    warnings_.push_back(text);
  }

  MatterStore& c_;
  engine::EngineAdapter& adapter_;
  const std::string job_id_;
  const DisclosurePackOptions& options_;
  db::Row job_;
  MatterRepos* m_ = nullptr;
  std::vector<Json> disclosed_, excluded_;
  fs::path workspace_, exports_, root_;
  exporting::MemberNamer namer_;
  std::vector<std::string> warnings_;
  std::map<std::string, int64_t> excluded_by_reason_;
  int64_t not_imported_ = 0;
};

void PackBuilder::check_and_split() {
  std::optional<db::Row> job = c_.require_job(job_id_);
  job_ = *job;
  const std::string status = job_.text("status");
  if (status != "review" && status != "completed") {
    throw DisclosurePackError("Matter must be in review or completed status to export (currently: " + status + ")");
  }
  m_ = &c_.matter(job_id_);
  const std::vector<DocumentSummary> documents = review_states::settled_documents(*m_, job_id_);
  if (documents.empty()) throw DisclosurePackError("Matter has no documents to export");
  for (const DocumentSummary& d : documents) (d.excluded ? excluded_ : disclosed_).push_back(document_view(d));
  if (disclosed_.empty()) {
    throw DisclosurePackError(
        "Every document in this Matter is excluded, so there is nothing to disclose. Include a document again to "
        "produce a pack.");
  }
  std::set<std::string> disclosed_ids;
  for (const Json& d : disclosed_) disclosed_ids.insert(d["document_id"].get<std::string>());
  std::vector<Json> orphaned;
  for (const Json& d : excluded_) {
    if (d["exclusion_reason"] != "duplicate") continue;
    const Json& kept = d["exclusion_duplicate_of"];
    if (!kept.is_string() || !disclosed_ids.count(kept.get<std::string>())) orphaned.push_back(d);
  }
  if (!orphaned.empty()) {
    throw DisclosurePackError("Cannot export: " + std::to_string(orphaned.size()) + " excluded document(s) — " +
                              first_names(orphaned) +
                              " — name a kept copy that is not in this disclosure. Include the kept copy again, or "
                              "include these and exclude them for another reason.");
  }
  std::vector<Json> not_ready;
  for (const DocumentSummary& d : documents) {
    if (d.excluded) continue;
    const bool has_manifest = m_->manifests.get_by_document(d.document_id).has_value();
    if (not_ready_reason(d, has_manifest)) not_ready.push_back(document_view(d));
  }
  if (!not_ready.empty()) {
    const std::string more = not_ready.size() > 5 ? " (+" + std::to_string(not_ready.size() - 5) + " more)" : "";
    throw DisclosurePackError("Cannot export: " + std::to_string(not_ready.size()) +
                              " document(s) not yet redacted (or failed) — " + first_names(not_ready) + more +
                              ". Every document must be redacted before the pack can be produced.");
  }
}

void PackBuilder::prepare_root() {
  workspace_ = c_.job_workspace(job_id_);
  exports_ = workspace_ / "exports";
  root_ = fs::path(extended_length_path((exports_ / job_id_).string()));
  fs::remove_all(root_);
  for (const char* sub : {"redacted", "manifests", "audit"}) fs::create_directories(root_ / sub);
}

Json PackBuilder::document_entry(const Json& document) {
  const std::string id = document["document_id"].get<std::string>();
  const std::string filename = document["filename"].get<std::string>();
  const std::optional<db::Row> output = newest_output_on_disk(*m_, id);
  if (!output) {
    warn("Document " + filename + " has no redacted output on disk — skipping.");
    return nullptr;
  }
  // The manifest burnt into this output; the newest one only when that row is gone.
  std::optional<db::Row> manifest = m_->manifests.get(output->text("manifest_id"));
  if (!manifest) manifest = m_->manifests.get_by_document(id);
  if (!manifest) {
    warn("Document " + filename + " has no manifest — skipping.");
    return nullptr;
  }

  const std::string member = namer_.member(id, filename);
  fs::copy_file(output->text("file_path"), root_ / member, fs::copy_options::overwrite_existing);
  const std::string redacted_sha = sha256_file_hex(root_ / member);

  Json safe = json_loads(manifest->text("manifest_json"));
  if (safe.is_discarded()) {
    safe = Json{{"manifest_id", manifest->text("manifest_id")}, {"raw", manifest->text("manifest_json")}};
  } else if (safe.is_object() && safe.contains("document_path") && safe["document_path"].is_string()) {
    safe["document_path"] = basename_any_platform(safe["document_path"].get<std::string>());
  }
  const std::string manifest_member = "manifests/" + id + ".json";
  write_json(root_ / manifest_member, safe);
  const std::string manifest_sha = sha256_file_hex(root_ / manifest_member);

  const EntryTally tally = tally_entries(safe);
  std::string validation = output->opt_text("validation_status").value_or("skipped");
  if (validation == "pending") validation = "skipped";
  Json validation_json = Json::parse(output->opt_text("validation_json").value_or(""), nullptr, false);
  if (validation_json.is_discarded()) validation_json = nullptr;
  const bool handoff = job_.text("source_mode") == "handoff_bundle";
  return Json{{"document_id", id},
              {"original_filename", filename},
              {"redacted_path", member},
              {"redacted_sha256", redacted_sha},
              {"redacted_pages", output->integer("pages_rasterised") + output->integer("pages_copied")},
              {"original_path", nullptr},
              {"original_sha256", nullptr},
              {"manifest_path", manifest_member},
              {"manifest_sha256", manifest_sha},
              {"pages_rasterised", output->integer("pages_rasterised")},
              {"pages_copied", output->integer("pages_copied")},
              {"total_redactions", tally.categorised > 0 ? tally.categorised : output->integer("total_redactions")},
              {"redactions_by_category", counts_object(tally.by_category)},
              {"redactions_by_tag", counts_object(tally.by_tag)},
              {"validation_status", validation},
              {"validation_json", validation_json},
              {"source_record_id", handoff ? json_or_null(document["source_id"]) : Json(nullptr)}};
}

std::optional<fs::path> PackBuilder::write_provenance() {
  const std::string bundle = job_.opt_text("source_path").value_or("");
  std::error_code ec;
  if (bundle.empty() || !fs::exists(bundle, ec)) {
    warn("Handoff bundle path is no longer accessible — provenance file omitted.");
    return std::nullopt;
  }
  try {
    const std::vector<std::string> names = exporting::zip_member_names(bundle);
    std::optional<std::string> found;
    if (std::find(names.begin(), names.end(), "handoff.json") != names.end()) {
      found = "handoff.json";
    } else {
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
    const Json manifest = Json::parse(exporting::read_zip_member(bundle, *found));
    const fs::path file = root_ / "audit" / "handoff_provenance.json";
    write_json(file, Json{{"captured_at", format_iso_seconds(now_epoch_seconds())},
                          {"handoff_bundle_sha256", json_or_null(job_["handoff_bundle_sha256"])},
                          {"handoff_version", json_or_null(job_["handoff_version"])},
                          {"case_id", json_or_null(job_["handoff_case_id"])},
                          {"manifest", manifest}});
    return file;
  } catch (const std::exception& e) {
    warn(std::string("Failed to read handoff bundle for provenance: ") + e.what());
    return std::nullopt;
  }
}

bool PackBuilder::add_cover_letter() {
  if (!options_.cover_letter_path || trim(*options_.cover_letter_path).empty()) return false;
  const fs::path src = fs::path(expand_user(*options_.cover_letter_path));
  std::error_code ec;
  if (!fs::exists(src, ec)) {
    warn("Cover letter path not found, skipping: " + src.string());
    return false;
  }
  std::string head(5, '\0');
  {
    std::ifstream in(src, std::ios::binary);
    in.read(head.data(), 5);
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  }
  if (to_lower_ascii(src.extension().string()) != ".pdf" || head != "%PDF-") {
    throw DisclosurePackError("Cover letter must be a PDF — '" + src.filename().string() +
                              "' is not. Convert it to PDF and try again.");
  }
  fs::copy_file(src, root_ / "cover-letter.pdf", fs::copy_options::overwrite_existing);
  return true;
}

Json PackBuilder::excluded_files_block() {
  const Json records = Json::parse(job_.opt_text("excluded_files_json").value_or(""), nullptr, false);
  if (!records.is_array()) return nullptr;
  int64_t files = 0;
  std::optional<int64_t> marked_total;
  for (const Json& r : records) {
    if (!r.is_object()) continue;
    if (r.value("kind", "") == "truncated") {
      if (r.contains("total") && r["total"].is_number_integer()) marked_total = r["total"].get<int64_t>();
    } else {
      ++files;
    }
  }
  if (files == 0) return nullptr;
  not_imported_ = marked_total.value_or(files);
  return Json{{"count", not_imported_},
              {"note", std::to_string(not_imported_) +
                           " source file(s) in the source folder could not be included in this disclosure (unsupported "
                           "format or conversion failure). You may request their inclusion."},
              {"files", nullptr}};
}

Json PackBuilder::excluded_documents_block() {
  if (excluded_.empty()) return nullptr;
  std::vector<Json> sorted = excluded_;
  std::sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    const std::string at_a = text_or(a["excluded_at"], ""), at_b = text_or(b["excluded_at"], "");
    return at_a != at_b ? at_a < at_b : a["document_id"].get<std::string>() < b["document_id"].get<std::string>();
  });
  Json list = Json::array();
  for (const Json& d : sorted) {
    const std::string reason = text_or(d["exclusion_reason"], "other");
    ++excluded_by_reason_[reason];
    const bool suppressed = d["exclusion_note_suppressed"].is_number() && d["exclusion_note_suppressed"].get<int64_t>();
    list.push_back(Json{{"document_id", d["document_id"]},
                        {"reason", reason},
                        {"note", suppressed ? Json(nullptr) : json_or_null(d["exclusion_note"])},
                        {"note_suppressed", suppressed},
                        {"duplicate_of", json_or_null(d["exclusion_duplicate_of"])},
                        {"excluded_at", json_or_null(d["excluded_at"])}});
  }
  return Json{{"count", sorted.size()},
              {"by_reason", counts_object(excluded_by_reason_)},
              {"note", exporting::operator_exclusions_sentence(excluded_by_reason_) + " " +
                           exporting::where_each_exclusion_is("audit/decisions.jsonl")},
              {"documents", list}};
}

Json PackBuilder::coverage() {
  const std::set<std::string> detector_boxes = m_->candidates.documents_with_detector_boxes(job_id_);
  auto stamped = [](const Json& d, const char* column) { return d.contains(column) && d[column].is_string(); };
  int64_t ran = 0;
  bool any_stamp = false, any_detector_box = false;
  exporting::FamilyCounts families;
  for (const Json& d : disclosed_) {
    const bool stamp =
        stamped(d, "detected_signatures_at") || stamped(d, "detected_pii_at") || stamped(d, "detected_credentials_at");
    const bool boxes = detector_boxes.count(d["document_id"].get<std::string>()) > 0;
    any_stamp = any_stamp || stamp;
    any_detector_box = any_detector_box || boxes;
    ran += stamp || boxes;
    families.signatures += stamped(d, "detected_signatures_at");
    families.pii += stamped(d, "detected_pii_at");
    families.credentials += stamped(d, "detected_credentials_at");
    families.pro_pii += stamped(d, "detected_pro_pii_at");
    families.identifiers += stamped(d, "detected_identifiers_at");
  }
  // Matters detected before the per-document stamps existed: the boxes show detection ran.
  if (any_detector_box && !any_stamp) {
    const auto n = static_cast<int64_t>(disclosed_.size());
    families.signatures = families.pii = families.credentials = n;
  }
  return exporting::detection_coverage(ran, static_cast<int64_t>(disclosed_.size()), families,
                                       static_cast<int64_t>(excluded_.size()));
}

Json PackBuilder::identity_blocks(Json& pack) {
  const std::optional<std::string> name = job_.opt_text("matter_name");
  const bool handoff = job_.text("source_mode") == "handoff_bundle";
  const bool policy = !job_.is_null("detection_policy") && !job_.text("detection_policy").empty();
  pack["produced_by"] =
      Json{{"tool", "velloran"},
           {"version", release_version()},
           {"engine_version", release_version()},
           {"operator", options_.operator_name ? Json(*options_.operator_name) : Json(nullptr)},
           {"detector_versions", policy ? Json{{"policy_present", "true"}} : Json{{"engine", release_version()}}}};
  pack["subject"] = Json{{"name", name && !name->empty() ? *name : "(unknown)"},
                         {"aliases", Json::array()},
                         {"email_addresses", stored_list(job_, "subject_emails_json")},
                         {"dob", nullptr}};
  const std::vector<std::string> requester_emails = stored_list(job_, "requester_emails_json");
  pack["requester"] = requester_emails.empty()
                          ? Json(nullptr)
                          : Json{{"name", text_or(job_["requester_name"], "(from handoff bundle)")},
                                 {"relationship", text_or(job_["requester_relationship"], "unknown")},
                                 {"email_addresses", requester_emails}};
  const std::string source = job_.opt_text("source_path").value_or("");
  pack["source"] =
      handoff ? Json{{"type", "handoff_bundle"},
                     {"local_folder_path", nullptr},
                     {"handoff_version", json_or_null(job_["handoff_version"])},
                     {"case_id", json_or_null(job_["handoff_case_id"])},
                     {"handoff_bundle_sha256", json_or_null(job_["handoff_bundle_sha256"])}}
              : Json{{"type", "local_folder"},
                     {"local_folder_path", source.empty() ? Json(nullptr) : Json(basename_any_platform(source))},
                     {"handoff_version", nullptr},
                     {"case_id", nullptr},
                     {"handoff_bundle_sha256", nullptr}};
  return pack;
}

void PackBuilder::deliver(BuiltPack& built) {
  const std::string dest_text = *options_.dest_dir;
  const fs::path dest = fs::path(expand_user(dest_text));
  const std::optional<std::string> name = job_.opt_text("matter_name");
  const std::string display = name && !name->empty() ? *name : "Matter " + job_id_.substr(0, 8);
  try {
    fs::create_directories(dest);
    // Bounded like every other name, in bytes too, with room for the
    // temporary ending it is written under; the ending "_disclosure.zip" stays.
    static const std::string kPartial = ".partial";
    const fs::path target = dest / bounded_filename(dest.string(), exporting::delivery_file_name(display, job_id_),
                                                    "_disclosure.zip", MAX_FILENAME, default_max_path(),
                                                    MAX_FILENAME_BYTES - static_cast<int>(kPartial.size()));
    const fs::path partial = target.string() + kPartial;
    const fs::path marker = exports_ / kDeliveringMarker;
    remove_interrupted_delivery(exports_);
    write_file_atomically(marker, partial.string() + "\n");
    try {
      fs::copy_file(built.zip_path, partial, fs::copy_options::overwrite_existing);
      fs::rename(partial, target);
    } catch (...) {
      remove_interrupted_delivery(exports_);  // nothing half-written stays in the operator's folder
      throw;
    }
    fs::remove(marker);
    built.zip_path = target;
  } catch (const std::exception& e) {
    const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e);
    throw DisclosurePackError("Could not write the pack to " + dest_text + ": " +
                              (fe ? fe->code().message() : std::string(e.what())));
  }
}

BuiltPack PackBuilder::build() {
  check_and_split();
  prepare_root();

  Json entries = Json::array();
  int64_t pages_rasterised = 0, pages_copied = 0, redactions = 0, passed = 0, failed = 0, skipped = 0;
  int64_t hidden_text_pages = 0;
  std::map<std::string, int64_t> by_category, by_tag;
  for (const Json& d : disclosed_) {
    Json entry = document_entry(d);
    if (entry.is_null()) continue;
    pages_rasterised += entry["pages_rasterised"].get<int64_t>();
    pages_copied += entry["pages_copied"].get<int64_t>();
    const Json& validation = entry["validation_json"];
    if (validation.is_object() && validation.contains("hidden_text_pages") &&
        validation["hidden_text_pages"].is_number_integer())
      hidden_text_pages += validation["hidden_text_pages"].get<int64_t>();
    redactions += entry["total_redactions"].get<int64_t>();
    for (const auto& [k, v] : entry["redactions_by_category"].items()) by_category[k] += v.get<int64_t>();
    for (const auto& [k, v] : entry["redactions_by_tag"].items()) by_tag[k] += v.get<int64_t>();
    const std::string v = entry["validation_status"].get<std::string>();
    (v == "passed" ? passed : v == "failed" ? failed : skipped) += 1;
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) {
    throw DisclosurePackError(
        "No exportable documents in Matter — every document is failed or missing redacted output.");
  }

  const std::optional<exporting::DecisionsChain> chain =
      exporting::write_decisions_jsonl(m_->reviews, job_id_, root_ / "audit" / "decisions.jsonl");
  const bool handoff = job_.text("source_mode") == "handoff_bundle";
  const std::optional<fs::path> provenance = handoff ? write_provenance() : std::nullopt;
  const bool cover_letter = add_cover_letter();
  const Json excluded_files = excluded_files_block();
  const Json excluded_documents = excluded_documents_block();
  const Json coverage_record = exporting::with_hidden_text_pages(coverage(), hidden_text_pages);
  const int64_t matter_total = static_cast<int64_t>(entries.size() + excluded_.size()) + not_imported_;
  const auto acts = m_->reviews.count_by_action_type(job_id_);
  const bool any_document_act = acts.count("exclude_document") || acts.count("include_document");

  const int64_t built_at = now_epoch_seconds();
  const std::optional<std::string> name = job_.opt_text("matter_name");
  exporting::ReadmeInputs readme;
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
  const exporting::Schedule schedule = redaction_schedule(*m_, job_);
  const auto [schedule_csv, schedule_xlsx] = write_redaction_schedule(schedule, root_);
  readme.schedule_rows = static_cast<int64_t>(schedule.rows.size());
  if (stored_subject(job_)) readme.subject_items_kept = m_->candidates.count_kept_with_tag(job_id_, kSubjectsAnswer);
  std::set<std::string> in_pack;
  for (const Json& e : entries) in_pack.insert(e["document_id"].get<std::string>());
  const CopyReport copies = copy_report(*m_, adapter_, job_id_, in_pack);
  for (const CopyGroupNote& g : copies.groups) {
    readme.copy_groups.push_back({g.kind, g.members, g.disclosed, g.excluded_as_copies, g.excluded_otherwise,
                                  g.contained, g.redactions_carried});
  }
  for (const WeakerCopy& w : copies.weaker) {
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
  write_file_atomically(root_ / "README.md", exporting::default_readme(readme));

  Json pack = Json::object();
  pack["disclosure_version"] = "1";
  pack["matter_id"] = job_id_;
  pack["matter_name"] = name.value_or("");
  pack["matter_description"] = json_or_null(job_["matter_description"]);
  pack["produced_at"] = format_iso_seconds(built_at);
  identity_blocks(pack);
  pack["documents"] = entries;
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
  if (!excluded_documents.is_null()) {
    pack["excluded_documents"] = excluded_documents;
    pack["matter_total_documents"] = matter_total;
  }
  pack["detection_coverage"] = coverage_record;
  pack["pack_revision"] = 1;
  pack["decisions_chain"] = chain ? chain->to_json() : Json(nullptr);
  pack["redaction_schedule"] = Json{{"csv_path", exporting::kScheduleCsvName},
                                    {"csv_sha256", sha256_file_hex(schedule_csv)},
                                    {"xlsx_path", exporting::kScheduleXlsxName},
                                    {"xlsx_sha256", sha256_file_hex(schedule_xlsx)},
                                    {"redactions", schedule.rows.size()}};

  const std::vector<std::string> errors = schema_errors(contracts_dir() / "disclosure.schema.v1.json", pack);
  if (!errors.empty()) {
    std::string details;
    for (size_t i = 0; i < errors.size() && i < 5; ++i) details += (i ? "; " : "") + errors[i];
    throw DisclosurePackError("Assembled disclosure pack fails schema validation: " + details);
  }
  if (handoff && !provenance) {
    throw DisclosurePackError("Handoff Matter is missing audit/handoff_provenance.json — cannot export without it.");
  }
  write_json(root_ / "disclosure.json", pack);

  const fs::path retained = retained_pack_path(workspace_, job_id_);
  std::error_code ignored;
  fs::remove(retained, ignored);
  fs::remove(legacy_pack_path(workspace_, job_id_), ignored);
  exporting::zip_folder(root_, pack_stem(job_id_), retained);
  fs::remove(exports_ / "delivery.json", ignored);

  // The revision records the zip now in the workspace before any delivery:
  // a delivery that fails leaves the row and the retained zip agreeing (the
  // delivered copy, when it is written, holds the same bytes).
  BuiltPack built{retained, sha256_file_hex(retained), pack, {}};
  m_->pack_revisions.record(job_id_, {format_iso_seconds(now_epoch_seconds()), "exports/" + pack_stem(job_id_) + ".zip",
                                      built.bundle_sha256, json_compact_ascii(pack)});
  m_->conn->commit();
  c_.jobs().set_current_revision(job_id_, 1);
  c_.commit();

  const bool delivering = options_.dest_dir && !trim(*options_.dest_dir).empty();
  if (delivering) {
    deliver(built);
    try {
      write_json(exports_ / "delivery.json", Json{{"path", built.zip_path.string()},
                                                  {"bundle_sha256", built.bundle_sha256},
                                                  {"delivered_at", format_iso_seconds(now_epoch_seconds())}});
    } catch (const std::exception& e) {
      log::warning("disclosure_pack.delivery_record_not_written", {{"job_id", job_id_}, {"error", e.what()}});
    }
  }

  log::info("disclosure_pack.built", {{"job_id", job_id_},
                                      {"documents", entries.size()},
                                      {"bundle_sha256", built.bundle_sha256},
                                      {"warnings", warnings_.size()}});
  built.warnings = warnings_;
  return built;
}

}  // namespace

BuiltPack build_disclosure_pack(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims,
                                const std::string& job_id, const DisclosurePackOptions& options) {
  // One build of a Matter at a time: each empties and refills its export root.
  MatterClaims::Claim claim = claims.try_claim(job_id, MatterWork::kPackBuild);
  if (!claim) {
    throw MatterBusyError(
        "A disclosure pack for this Matter is already being built. Wait for it to finish, then try again.");
  }
  return PackBuilder(store, adapter, job_id, options).build();
}

}  // namespace velloran::services
