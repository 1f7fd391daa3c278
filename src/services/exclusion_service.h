// Taking a whole document out of the disclosure, on the record, and putting
// it back.
//
// Invariants:
//  - Excluding is neither a deletion nor a dismissal: the document's row,
//    pages, boxes and earlier decisions stay; its status is left alone.
//  - Each act appends one document-level audit row (detail_json with sorted
//    keys) and, in the same transaction, rewrites the document's exclusion
//    columns, which are only the view of the latest act.
//  - Every refusal is raised before the transaction: a refused act writes
//    nothing.
//  - The Matter's redaction count is refreshed after the commit; a failure
//    there is logged and never undoes the act.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/document_repository.h"
#include "db/sqlite.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class RedactionService;
struct MatterRepos;

struct ExclusionRequest {
  std::string reason;
  std::optional<std::string> note;
  bool note_suppressed = false;
  std::optional<std::string> suppression_justification;
  std::optional<std::string> duplicate_of;
};

// The reasons the operator gives; the system's own two are stated for a
// document that failed and never became readable, or failed in redaction.
const std::vector<std::string>& OPERATOR_EXCLUSION_REASONS();

// The reason the system gives a failed document ("conversion_failed",
// "redaction_failed"), or none: a document whose detection failed can still
// be opened, so it takes the operator's reasons.
std::optional<std::string> system_exclusion_reason(const db::DocumentRecord& document, bool has_pages);
// "failed", "ran" or "not_run".
std::string detection_state(const db::DocumentRecord& document);

// A document named in a choice: its id and file name.
struct DocumentRef {
  std::string document_id;
  std::string filename;
};

// Whether one document can be shown to be a copy of another.
struct CopyCheck {
  std::optional<std::string> result;   // "identical_file", "same_text", or none: not shown a copy
  std::optional<std::string> refusal;  // "copy_unreadable", "not_a_copy"
  std::string message;                 // the refusal's sentence
};

// What the exclude dialog needs of a document.
struct ExclusionPreview {
  std::string document_id;
  std::string filename;
  bool excluded = false;
  std::optional<std::string> system_reason;  // system_exclusion_reason
  int64_t pages = 0;
  std::vector<int> unviewed_page_numbers;      // pages never shown on screen
  std::string detection;                       // detection_state
  std::vector<DocumentRef> duplicate_choices;  // the Matter's other included documents
  std::vector<DocumentRef> kept_for;           // excluded documents naming this one as their kept copy
  std::optional<CopyCheck> copy_check;         // only when asked about one other document of the Matter
};

class ExclusionService {
 public:
  ExclusionService(MatterStore& store, engine::EngineAdapter& adapter, RedactionService& redaction)
      : store_(store), adapter_(adapter), redaction_(redaction) {}

  // Writes nothing.
  ExclusionPreview preview(const std::string& job_id, const std::string& document_id,
                           const std::optional<std::string>& duplicate_of = std::nullopt);
  // The document row after the act; ExclusionRefusedError on a refusal.
  db::DocumentRecord exclude(const std::string& job_id, const std::string& document_id,
                             const ExclusionRequest& request);
  db::DocumentRecord include(const std::string& job_id, const std::string& document_id);

 private:
  CopyCheck copy_check(const db::DocumentRecord& document, const db::DocumentRecord& kept);
  void refresh_redaction_count(const std::string& job_id, const std::string& document_id);

  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  RedactionService& redaction_;
};

}  // namespace velloran::services
