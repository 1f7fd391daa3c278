/*
 * Reads and writes the documents table through one shared connection. Whole rows become records in
 * document_of, whichever query fetched them, so a new column has to be read there as well as
 * written by the statements below. Each write method stamps updated_at, runs its statement and
 * then calls commit on the connection. Creation ends by reading the new row back, and status
 * changes are checked against the allowed moves inside the UPDATE itself. ConvertedSource packs a
 * format and an optional path into the single source_id text and takes them apart again.
 */
#include "db/document_repository.h"

#include <algorithm>

#include "common/clock.h"
#include "common/random.h"
#include "db/converters.h"

namespace velloran::db {

namespace {

// Written by to_source_id and tested by from_source_id. Changing it would stop ids already stored
// from being recognised as converted.
constexpr std::string_view kConvertedPrefix = "converted:";

// Columns are fetched by name, so their order in the SELECT does not matter and extra ones, such
// as the tallies of list_with_tallies, are ignored. Each query feeding this must still return
// every column named here.
DocumentRecord document_of(const Row& r) {
  DocumentRecord d;
  d.document_id = r.text("document_id");
  d.job_id = r.text("job_id");
  d.filename = r.text("filename");
  d.source_path = r.text("source_path");
  d.source_hash = r.text("source_hash");
  d.file_size_bytes = r.integer("file_size_bytes");
  d.page_count = r.integer("page_count");
  d.source_type = r.opt_text("source_type");
  d.source_id = r.opt_text("source_id");
  d.status = r.text("status");
  d.error_message = r.opt_text("error_message");
  d.created_at = r.text("created_at");
  d.updated_at = r.text("updated_at");
  d.conversion_warnings_json = r.opt_text("conversion_warnings_json");
  d.detected_signatures_at = r.opt_text("detected_signatures_at");
  d.detected_pii_at = r.opt_text("detected_pii_at");
  d.detected_credentials_at = r.opt_text("detected_credentials_at");
  d.detected_pro_pii_at = r.opt_text("detected_pro_pii_at");
  d.detected_identifiers_at = r.opt_text("detected_identifiers_at");
  d.failure_phase = r.opt_text("failure_phase");
  d.excluded_at = r.opt_text("excluded_at");
  d.exclusion_reason = r.opt_text("exclusion_reason");
  d.exclusion_note = r.opt_text("exclusion_note");
  d.exclusion_note_suppressed = r.integer("exclusion_note_suppressed") != 0;
  d.exclusion_duplicate_of = r.opt_text("exclusion_duplicate_of");
  return d;
}

}  // namespace

std::optional<Json> DocumentRecord::warnings() const { return stored_json(conversion_warnings_json, &Json::is_array); }

// Reverses the mapping that create makes: source_path goes back to path and source_hash to sha256.
// Status, detection times and exclusion have no place in a DocumentInfo and are dropped.
engine::DocumentInfo DocumentRecord::info() const {
  engine::DocumentInfo d;
  d.path = source_path;
  d.filename = filename;
  d.page_count = page_count;
  d.file_size_bytes = file_size_bytes;
  d.sha256 = source_hash;
  d.source_id = source_id;
  d.source_type = source_type;
  return d;
}

// Format "docx" with path "C:/a.docx" gives "converted:docx:C:/a.docx"; without a path it gives
// "converted:docx". The format must hold no colon, or from_source_id would split it in the wrong
// place.
std::string ConvertedSource::to_source_id() const {
  return std::string(kConvertedPrefix) + format + (original_path ? ":" + *original_path : std::string());
}

std::optional<ConvertedSource> ConvertedSource::from_source_id(const std::string& source_id) {
  // An id shorter than the prefix, even an empty one, compares unequal here, so the substr below
  // never starts past the end.
  if (source_id.compare(0, kConvertedPrefix.size(), kConvertedPrefix) != 0) return std::nullopt;
  const std::string rest = source_id.substr(kConvertedPrefix.size());
  const size_t colon = rest.find(':');  // the format holds none; the path may
  if (colon == std::string::npos) return ConvertedSource{rest, std::nullopt};
  // Only the first colon splits: "docx:C:/a.docx" becomes "docx" and "C:/a.docx". A trailing colon
  // with nothing after it gives an empty path, which is not the same as no path.
  return ConvertedSource{rest.substr(0, colon), rest.substr(colon + 1)};
}

DocumentRecord DocumentRepository::create(const std::string& job_id, const engine::DocumentInfo& info) {
  NewDocument d;
  d.filename = info.filename;
  d.source_path = info.path.string();
  d.source_hash = info.sha256;
  d.file_size_bytes = info.file_size_bytes;
  d.page_count = info.page_count;
  // A missing source type and an empty one are both stored as "local", so the column does not end
  // up holding an empty string from here.
  d.source_type = info.source_type && !info.source_type->empty() ? *info.source_type : "local";
  d.source_id = info.source_id;
  return create_from_params(job_id, d);
}

// One time is used for created_at and updated_at, so a row never updated since has both equal. The
// status starts as 'indexed' in the SQL and cannot be chosen by the caller.
DocumentRecord DocumentRepository::create_from_params(const std::string& job_id, const NewDocument& doc) {
  std::string id = new_id();
  std::string now = now_iso();
  conn_.execute(
      "INSERT INTO documents (document_id, job_id, filename, source_path, source_hash, file_size_bytes, "
      "page_count, source_type, source_id, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'indexed', ?, ?)",
      {id, job_id, doc.filename, doc.source_path, doc.source_hash, doc.file_size_bytes, doc.page_count, doc.source_type,
       doc.source_id ? Json(*doc.source_id) : Json(nullptr), now, now});
  conn_.commit();
  // Reading the row back returns what the table holds, including columns the INSERT does not name.
  // The dereference relies on the row just written under this id.
  return *get(id);
}

std::optional<DocumentRecord> DocumentRepository::get(const std::string& document_id) {
  return record_of(document_of, conn_.query_one("SELECT * FROM documents WHERE document_id = ?", {document_id}));
}

std::vector<DocumentRecord> DocumentRepository::list_by_job(const std::string& job_id) {
  return records_of(document_of,
                    conn_.query("SELECT * FROM documents WHERE job_id = ? ORDER BY filename, rowid", {job_id}));
}

// Each tally is its own subquery, not a join, so counting pages and candidates cannot multiply the
// document rows. SQLite takes a negative LIMIT as no limit, hence -1 when none is given, and a
// negative offset is raised to 0: no limit with offset -3 runs as LIMIT -1 OFFSET 0.
std::vector<DocumentListing> DocumentRepository::list_with_tallies(const std::string& job_id,
                                                                   const ListWindow& window) {
  // The tallies come last, under names no documents column has.
  std::vector<Row> rows = conn_.query(
      "SELECT d.*, "
      "(SELECT COUNT(*) FROM pages p WHERE p.document_id = d.document_id) AS listing_pages, "
      "(SELECT COUNT(*) FROM candidates c WHERE c.document_id = d.document_id) AS listing_candidates, "
      "(SELECT COUNT(*) FROM pages p WHERE p.document_id = d.document_id AND p.hidden_text_chars > 0) "
      "AS listing_hidden, "
      "(SELECT group_concat(page_number) FROM (SELECT p.page_number FROM pages p WHERE p.document_id = d.document_id "
      "AND p.review_status IN ('completed', 'confirmed_clear') ORDER BY p.page_number)) AS listing_done "
      "FROM documents d WHERE d.job_id = ? ORDER BY d.filename, d.rowid LIMIT ? OFFSET ?",
      {job_id, window.limit.value_or(-1), std::max<int64_t>(0, window.offset)});
  std::vector<DocumentListing> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    DocumentListing l;
    l.pages = row.integer("listing_pages");
    l.candidates = row.integer("listing_candidates");
    l.hidden_text_pages = row.integer("listing_hidden");
    // group_concat over no rows gives NULL, so a document with no finished page skips the parsing
    // and keeps an empty list.
    if (std::optional<std::string> done = row.opt_text("listing_done")) {
      // For "3,12" the first pass reads 3 and moves to index 2; the second finds no comma, takes
      // the end (4) as one, reads 12 and moves to 5, which ends the loop.
      for (size_t at = 0; at < done->size();) {
        size_t comma = done->find(',', at);
        if (comma == std::string::npos) comma = done->size();
        l.done_page_numbers.push_back(std::stoll(done->substr(at, comma - at)));
        at = comma + 1;
      }
      // group_concat keeps the inner order in practice; the answer must not rest on it.
      std::sort(l.done_page_numbers.begin(), l.done_page_numbers.end());
    }
    l.row = document_of(row);
    out.push_back(std::move(l));
  }
  return out;
}

int64_t DocumentRepository::count_by_job(const std::string& job_id) {
  // A COUNT(*) without GROUP BY yields one row even when nothing matches, so the result is
  // dereferenced without a test.
  return conn_.query_one("SELECT COUNT(*) AS n FROM documents WHERE job_id = ?", {job_id})->integer("n");
}

// All the exclusion columns are written together, so a second exclusion leaves nothing of the
// first: an absent note or duplicate_of becomes NULL. The caller supplies excluded_at, while
// updated_at is taken here.
void DocumentRepository::set_exclusion(const std::string& document_id, const std::string& excluded_at,
                                       const std::string& reason, const std::optional<std::string>& note,
                                       bool note_suppressed, const std::optional<std::string>& duplicate_of) {
  conn_.execute(
      "UPDATE documents SET excluded_at = ?, exclusion_reason = ?, exclusion_note = ?, "
      "exclusion_note_suppressed = ?, exclusion_duplicate_of = ?, updated_at = ? WHERE document_id = ?",
      {excluded_at, reason, note ? Json(*note) : Json(nullptr), note_suppressed ? 1 : 0,
       duplicate_of ? Json(*duplicate_of) : Json(nullptr), now_iso(), document_id});
  conn_.commit();
}

// Undoes every column set_exclusion writes. The suppressed flag returns to 0, not NULL, because
// document_of reads it as a plain integer.
void DocumentRepository::clear_exclusion(const std::string& document_id) {
  conn_.execute(
      "UPDATE documents SET excluded_at = NULL, exclusion_reason = NULL, exclusion_note = NULL, "
      "exclusion_note_suppressed = 0, exclusion_duplicate_of = NULL, updated_at = ? WHERE document_id = ?",
      {now_iso(), document_id});
  conn_.commit();
}

// The allowed earlier statuses are part of the WHERE, so the check and the write are one statement
// and no change can slip between them. That list is joined into the SQL from the enum value; the
// other values are bound. Leaving out error_message clears any earlier one.
void DocumentRepository::update_status(const std::string& document_id, DocumentStatus status,
                                       const std::optional<std::string>& error_message,
                                       const std::optional<std::string>& failure_phase) {
  Json phase = status == DocumentStatus::kFailed && failure_phase ? Json(*failure_phase) : Json(nullptr);
  conn_.execute(
      "UPDATE documents SET status = ?, error_message = ?, failure_phase = ?, updated_at = ? "
      "WHERE document_id = ? AND status IN (" +
          allowed_sources_sql(status) + ")",
      {std::string(status_name(status)), error_message ? Json(*error_message) : Json(nullptr), phase, now_iso(),
       document_id});
  // No changed row means either a forbidden move or an unknown id. The second query tells them
  // apart: a row that exists raises the refusal before the commit, and a missing one falls through
  // quietly.
  if (conn_.changes() == 0) {
    if (auto row = conn_.query_one("SELECT status FROM documents WHERE document_id = ?", {document_id})) {
      throw StatusMoveRefused("Document " + document_id + " cannot move from " + row->text("status") + " to " +
                              std::string(status_name(status)));
    }
  }
  conn_.commit();
}

void DocumentRepository::mark_detected(const std::string& document_id, const DetectedFlags& flags) {
  std::string sets;
  // Builds the SET list from fixed column names. With pii and credentials on it reads
  // "detected_pii_at = ?1, detected_credentials_at = ?1". The numbered placeholder lets one bound
  // time serve every column, updated_at included, so the time must stay first in the parameters
  // and the id second.
  auto add = [&sets](bool on, const char* column) {
    if (on) sets += std::string(sets.empty() ? "" : ", ") + column + " = ?1";
  };
  add(flags.signatures, "detected_signatures_at");
  add(flags.pii, "detected_pii_at");
  add(flags.credentials, "detected_credentials_at");
  add(flags.pro_pii, "detected_pro_pii_at");
  add(flags.identifiers, "detected_identifiers_at");
  if (sets.empty()) return;
  conn_.execute("UPDATE documents SET " + sets + ", updated_at = ?1 WHERE document_id = ?2", {now_iso(), document_id});
  conn_.commit();
}

void DocumentRepository::set_conversion_warnings(const std::string& document_id, const Json& warnings) {
  conn_.execute("UPDATE documents SET conversion_warnings_json = ?, updated_at = ? WHERE document_id = ?",
                {warnings.is_null() ? Json(nullptr) : Json(warnings.dump()), now_iso(), document_id});
  conn_.commit();
}

std::vector<DocumentRecord> DocumentRepository::list_by_status(const std::string& job_id, const std::string& status) {
  return records_of(document_of,
                    conn_.query("SELECT * FROM documents WHERE job_id = ? AND status = ? ORDER BY filename, rowid",
                                {job_id, status}));
}

}  // namespace velloran::db
