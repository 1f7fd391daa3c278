// Documents of one Matter (`documents`, Matter database).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/deferred.h"
#include "db/statuses.h"
#include "engine_types/types.h"

namespace velloran::db {

struct NewDocument {
  std::string filename;
  std::string source_path;
  std::string source_hash;
  int64_t file_size_bytes = 0;
  int64_t page_count = 0;
  std::string source_type = "local";
  std::optional<std::string> source_id;
};

// The source_id of a document converted from another format:
// "converted:<format>", or "converted:<format>:<original path>" when the
// original's path is known (the path may itself hold colons).
struct ConvertedSource {
  std::string format;
  std::optional<std::string> original_path;

  std::string to_source_id() const;
  // nullopt when the id is not a converted document's.
  static std::optional<ConvertedSource> from_source_id(const std::string& source_id);
};

struct DetectedFlags {
  bool signatures = false;
  bool pii = false;
  bool credentials = false;
  bool pro_pii = false;
  bool identifiers = false;  // National Insurance, NHS, bank, card and IP numbers
};

// One document as stored. Its warnings stay the text they were written as.
struct DocumentRecord {
  std::string document_id;
  std::string job_id;
  std::string filename;
  std::string source_path;
  std::string source_hash;
  int64_t file_size_bytes = 0;
  int64_t page_count = 0;
  std::optional<std::string> source_type;  // "local", "gdrive", "web", "handoff" or "converted"
  std::optional<std::string> source_id;
  std::string status;  // a DocumentStatus name (db/statuses.h)
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> conversion_warnings_json;
  // When each detector last completed on the document.
  std::optional<std::string> detected_signatures_at;
  std::optional<std::string> detected_pii_at;
  std::optional<std::string> detected_credentials_at;
  std::optional<std::string> detected_pro_pii_at;
  std::optional<std::string> detected_identifiers_at;
  std::optional<std::string> failure_phase;
  // Set while the document is left out of the disclosure.
  std::optional<std::string> excluded_at;
  std::optional<std::string> exclusion_reason;
  std::optional<std::string> exclusion_note;
  bool exclusion_note_suppressed = false;
  std::optional<std::string> exclusion_duplicate_of;

  engine::DocumentInfo info() const;
  // The stored conversion warnings list; none when not stored or not a list.
  std::optional<Json> warnings() const;
};

// A document with what the pages and boxes tables hold of it.
struct DocumentListing {
  DocumentRecord row;  // the document as stored
  int64_t pages = 0;
  int64_t candidates = 0;
  int64_t hidden_text_pages = 0;           // pages whose text layer holds what their reader cannot see
  std::vector<int64_t> done_page_numbers;  // ascending
};

// Which rows of a listing: from `offset`, at most `limit` (none: all).
struct ListWindow {
  int64_t offset = 0;
  std::optional<int64_t> limit;
};

class DocumentRepository {
 public:
  explicit DocumentRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  DocumentRecord create(const std::string& job_id, const engine::DocumentInfo& info);
  DocumentRecord create_from_params(const std::string& job_id, const NewDocument& doc);
  std::optional<DocumentRecord> get(const std::string& document_id);
  // By file name, then insertion order (names repeat; the walk order breaks ties).
  std::vector<DocumentRecord> list_by_job(const std::string& job_id);
  // list_by_job's order, with each row's tallies counted in the same
  // statement (each over its own index), so a window of rows costs what
  // its rows cost.
  std::vector<DocumentListing> list_with_tallies(const std::string& job_id, const ListWindow& window = {});
  int64_t count_by_job(const std::string& job_id);
  // REQUIRES: the caller wrote the exclude_document audit row first, in the same transaction.
  void set_exclusion(const std::string& document_id, const std::string& excluded_at, const std::string& reason,
                     const std::optional<std::string>& note, bool note_suppressed,
                     const std::optional<std::string>& duplicate_of);
  // REQUIRES: the caller wrote the include_document audit row first.
  void clear_exclusion(const std::string& document_id);
  // failure_phase is kept only for 'failed'. Only a move the status table
  // allows is written (StatusMoveRefused otherwise); no row: nothing written.
  void update_status(const std::string& document_id, DocumentStatus status,
                     const std::optional<std::string>& error_message = std::nullopt,
                     const std::optional<std::string>& failure_phase = std::nullopt);
  // Stamps the detectors that completed with one common time; none: nothing written.
  void mark_detected(const std::string& document_id, const DetectedFlags& flags);
  // Stores a converted document's warnings (a JSON array), or null.
  void set_conversion_warnings(const std::string& document_id, const Json& warnings);
  std::vector<DocumentRecord> list_by_status(const std::string& job_id, const std::string& status);

 private:
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
