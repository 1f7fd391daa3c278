/*
 * Turns rows of `manifests`, `outputs` and `disclosure_pack_revisions` into records and writes
 * them back over the connection each repository was given. A writer runs its SQL and then commits;
 * those that return a row read it back by key, so the caller sees what the table holds. JSON stays
 * as text in the records and is decoded only when a caller asks for it.
 */
#include "db/manifest_repository.h"

#include "common/clock.h"
#include "common/random.h"

namespace velloran::db {

namespace {

// The braces fill ManifestRecord by position, so this order must follow the field order in the
// struct. Most neighbours are strings, and two swapped columns would still compile.
ManifestRecord manifest_of(const Row& r) {
  return {r.text("manifest_id"),
          r.text("job_id"),
          r.text("document_id"),
          r.text("manifest_json"),
          r.text("original_sha256"),
          r.integer("total_redactions"),
          r.integer("pages_with_redactions"),
          r.text("status"),
          r.text("created_at"),
          r.text("updated_at")};
}

// Positional like manifest_of. The opt_ readers cover the two columns that
// OutputRepository::create can leave NULL: the file size and the validation text.
OutputRecord output_of(const Row& r) {
  return {r.text("output_id"),
          r.text("job_id"),
          r.text("document_id"),
          r.text("manifest_id"),
          r.text("file_path"),
          r.text("output_sha256"),
          r.opt_integer("file_size_bytes"),
          r.integer("pages_rasterised"),
          r.integer("pages_copied"),
          r.integer("total_redactions"),
          r.text("validation_status"),
          r.opt_text("validation_json"),
          r.text("created_at")};
}

}  // namespace

engine::Manifest ManifestRecord::plan() const { return engine::Manifest::from_json(json_loads(manifest_json)); }

std::optional<Json> ManifestRecord::stored_plan() const {
  Json parsed = json_loads(manifest_json);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

Json OutputRecord::validation() const {
  if (!validation_json) return nullptr;
  // With exceptions turned off, malformed text gives a discarded value, which becomes null below.
  // A caller that must tell "no record" from "unreadable record" has to look at validation_json
  // itself.
  Json parsed = Json::parse(*validation_json, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// The totals and the original's hash are copied from the plan into columns of their own, so they
// can be read without decoding the plan. Both timestamps come from one clock reading and stay
// equal until update_status moves updated_at.
ManifestRecord ManifestRepository::create(const std::string& job_id, const std::string& document_id,
                                          const engine::Manifest& manifest) {
  std::string id = new_id();
  std::string now = now_iso();
  conn_.execute(
      "INSERT INTO manifests (manifest_id, job_id, document_id, manifest_json, original_sha256, "
      "total_redactions, pages_with_redactions, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'draft', ?, ?)",
      {id, job_id, document_id, json_dumps(manifest.to_json()), manifest.original_sha256, manifest.total_redactions(),
       manifest.pages_with_redactions(), now, now});
  conn_.commit();
  // The dereference relies on this connection seeing its own insert, even where the commit is
  // deferred.
  return *get(id);
}

std::optional<ManifestRecord> ManifestRepository::get(const std::string& manifest_id) {
  return record_of(manifest_of, conn_.query_one("SELECT * FROM manifests WHERE manifest_id = ?", {manifest_id}));
}

std::optional<ManifestRecord> ManifestRepository::get_by_document(const std::string& document_id,
                                                                  const std::optional<std::string>& status) {
  // An empty status means no filter, the same as none. rowid settles equal timestamps: of two
  // plans created at the same instant with rowids 7 and 8, the one with 8 is returned.
  if (status && !status->empty()) {
    return record_of(
        manifest_of,
        conn_.query_one(
            "SELECT * FROM manifests WHERE document_id = ? AND status = ? ORDER BY created_at DESC, rowid DESC LIMIT 1",
            {document_id, *status}));
  }
  return record_of(
      manifest_of,
      conn_.query_one("SELECT * FROM manifests WHERE document_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1",
                      {document_id}));
}

// Changes this one row only. Other plans of the same document keep their status, and an id with no
// row updates nothing.
void ManifestRepository::update_status(const std::string& manifest_id, const std::string& status) {
  conn_.execute("UPDATE manifests SET status = ?, updated_at = ? WHERE manifest_id = ?",
                {status, now_iso(), manifest_id});
  conn_.commit();
}

// Oldest first, the reverse of get_by_document, so the last entry for a document is its current
// plan.
std::vector<ManifestRecord> ManifestRepository::list_by_job(const std::string& job_id) {
  return records_of(manifest_of,
                    conn_.query("SELECT * FROM manifests WHERE job_id = ? ORDER BY created_at, rowid", {job_id}));
}

namespace {

const char* validation_status(const engine::ValidationResult& v) { return v.is_valid ? "passed" : "failed"; }

// The stored validation record: the result's map form, with the redaction's
// notes (pages rasterised without a box, and why) beside it when there are
// any, and how many of those pages held hidden text.
Json validation_record(const engine::ValidationResult& v, const engine::RedactionResult& result) {
  // The extra keys are left out when there is nothing to tell, so a reader must treat a missing
  // hidden_text_pages as 0.
  Json record = v.to_json();
  if (!result.notes.empty()) record["redaction_notes"] = result.notes;
  if (result.hidden_text_pages > 0) record["hidden_text_pages"] = result.hidden_text_pages;
  // The serialised text is wrapped as a JSON string, so it is stored as text and shares a type
  // with the Json null in create's conditional.
  return Json(record.dump());
}

}  // namespace

OutputRecord OutputRepository::create(const std::string& job_id, const std::string& document_id,
                                      const std::string& manifest_id, const engine::RedactionResult& result,
                                      const std::optional<engine::ValidationResult>& validation) {
  std::string id = new_id();
  // The file size is a literal NULL, so thirteen columns take twelve bound values. Without a
  // validation the status is "pending" and the record NULL; update_validation can fill both later.
  conn_.execute(
      "INSERT INTO outputs (output_id, job_id, document_id, manifest_id, file_path, output_sha256, "
      "file_size_bytes, pages_rasterised, pages_copied, total_redactions, validation_status, validation_json, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?)",
      {id, job_id, document_id, manifest_id, result.output_path.string(), result.output_sha256, result.pages_rasterised,
       result.pages_copied, result.total_redactions, validation ? validation_status(*validation) : "pending",
       validation ? validation_record(*validation, result) : Json(nullptr), now_iso()});
  conn_.commit();
  return *get(id);
}

std::optional<OutputRecord> OutputRepository::get(const std::string& output_id) {
  return record_of(output_of, conn_.query_one("SELECT * FROM outputs WHERE output_id = ?", {output_id}));
}

std::vector<OutputRecord> OutputRepository::list_by_job(const std::string& job_id) {
  return records_of(output_of,
                    conn_.query("SELECT * FROM outputs WHERE job_id = ? ORDER BY created_at, rowid", {job_id}));
}

std::vector<OutputRecord> OutputRepository::list_by_document(const std::string& document_id) {
  return records_of(
      output_of, conn_.query("SELECT * FROM outputs WHERE document_id = ? ORDER BY created_at, rowid", {document_id}));
}

void OutputRepository::update_validation(const std::string& output_id, const engine::ValidationResult& validation) {
  conn_.execute("UPDATE outputs SET validation_status = ?, validation_json = ? WHERE output_id = ?",
                {validation_status(validation), validation.to_json().dump(), output_id});
  conn_.commit();
}

void OutputRepository::delete_by_document(const std::string& document_id) {
  conn_.execute("DELETE FROM outputs WHERE document_id = ?", {document_id});
  conn_.commit();
}

// A document with no outputs has no key in the map. Paths are in insertion order, so the last one
// is the most recently added.
std::map<std::string, std::vector<std::string>> OutputRepository::file_paths_by_job(const std::string& job_id) {
  std::map<std::string, std::vector<std::string>> out;
  for (const Row& r :
       conn_.query("SELECT document_id, file_path FROM outputs WHERE job_id = ? ORDER BY rowid", {job_id})) {
    out[r.text("document_id")].push_back(r.text("file_path"));
  }
  return out;
}

Row PackRevisionRepository::record(const std::string& job_id, const Built& built) {
  // The lookup decides between update and insert, which keeps one row per Matter. After two builds
  // there is still a single revision 1 with its first revision_id, now holding the second build's
  // time, directory, hash and manifest.
  if (auto existing = get(job_id)) {
    conn_.execute(
        "UPDATE disclosure_pack_revisions SET produced_at = ?, bundle_dir = ?, bundle_sha256 = ?, manifest_json = ? "
        "WHERE revision_id = ?",
        {built.produced_at, built.bundle_dir, built.bundle_sha256, built.manifest_json, existing->text("revision_id")});
  } else {
    conn_.execute(
        "INSERT INTO disclosure_pack_revisions (revision_id, job_id, revision_no, produced_at, bundle_dir, "
        "bundle_sha256, manifest_json, supersedes_revision_id, reopen_reason_code, reopen_reason_text) "
        "VALUES (?, ?, 1, ?, ?, ?, ?, NULL, NULL, NULL)",
        {new_id(), job_id, built.produced_at, built.bundle_dir, built.bundle_sha256, built.manifest_json});
  }
  conn_.commit();
  return *get(job_id);
}

std::optional<Row> PackRevisionRepository::get(const std::string& job_id) {
  // The revision number here must match the literal 1 that record inserts; otherwise record would
  // not find its own row and would insert again.
  return conn_.query_one("SELECT * FROM disclosure_pack_revisions WHERE job_id = ? AND revision_no = 1", {job_id});
}

}  // namespace velloran::db
