// A Matter's documents with what the documents view, Redact, the pack and
// recovery need to know of each: their pages done, their boxes, their
// outputs and sources checked on disk. Read-only: listing never writes
// (review_states settles what a listing finds out of step).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/document_repository.h"
#include "db/sqlite.h"
#include "db/statuses.h"

namespace velloran::services {

struct MatterRepos;

struct DocumentSummary {
  db::DocumentRecord row;  // the document as stored
  std::string document_id;
  db::DocumentStatus status = db::DocumentStatus::kIndexed;  // as stored, or as settled
  bool excluded = false;
  int64_t pages = 0;  // pages stored for it
  std::vector<int64_t> done_page_numbers;
  int64_t candidate_count = 0;
  int64_t hidden_text_pages = 0;
  bool has_output = false;      // an output file of it is on disk
  bool output_missing = false;  // it has outputs and none is on disk
  bool source_detached = false;
  bool source_missing = false;
  // Why it failed, when the row does not say: told from its error.
  std::optional<std::string> inferred_failure_phase;

  // The failure phase stored, or else inferred; empty for a document not failed.
  std::string failure_phase() const;
};

// In the order the document repository lists them; `window`: which of them.
std::vector<DocumentSummary> list_documents(MatterRepos& m, const std::string& job_id,
                                            const db::ListWindow& window = {});

// Included documents that are neither redacted nor failed: while one is
// left, the Matter is still in review.
int64_t unfinished_documents(MatterRepos& m, const std::string& job_id);

}  // namespace velloran::services
