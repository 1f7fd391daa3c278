// Where a page's review status and a document's status go after a change:
// the one module that promotes and reopens pages and documents.
//
// The rules (each a pure function below, the writers apply them):
//  - A page is made done only by the operator's assertions (complete,
//    confirm clear, the document sweep). An edit moves a page between
//    pending (every box still pending) and in progress; a page without
//    boxes keeps its status. A flagged edit (one that changes neither the
//    set of boxes nor a verdict) keeps a done page done, except that a
//    page confirmed clear that now holds a redaction becomes completed.
//  - A document's review status follows its done pages: all done is
//    "reviewed", some "reviewing", none "detected". A document never
//    scanned ("indexed") or left "failed" is not moved by page changes:
//    detection, or the operator's retry, moves it on.
//  - A document "redacted" whose every output is gone from disk is back to
//    "reviewed" (it must be redacted again before it can be disclosed).
//
// Writers work inside the caller's transaction unless they say otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/statuses.h"
#include "services/document_catalogue.h"

namespace velloran::services {

struct MatterRepos;

namespace review_states {

// A page's boxes by stored status (as CandidateRepository::count_by_status answers).
using BoxCounts = std::map<std::string, int64_t>;

// The page's status after an edit of its boxes; none when it stays as it is.
std::optional<db::PageStatus> page_after_edit(const BoxCounts& boxes, db::PageStatus current, bool flagged);

// The review status a document's done pages give it (see above).
db::DocumentStatus by_done_pages(size_t pages, size_t done);

// The document's status after a change of its pages' review statuses; none
// when it stays as it is (a never-scanned or failed document, a document
// without pages, a document no page of which is done and that was never
// reviewed).
std::optional<db::DocumentStatus> document_after_page_change(db::DocumentStatus current, size_t pages, size_t done);

// Applies page_after_edit to the stored page, then settles its document.
void settle_page(MatterRepos& m, const std::string& page_id, bool flagged = false);
// Applies document_after_page_change to the stored document.
void settle_document(MatterRepos& m, const std::string& document_id);
// The status by_done_pages gives the stored document (detection and the
// retries set it outright, from any status).
db::DocumentStatus by_stored_pages(MatterRepos& m, const std::string& document_id);

// Brings listed documents' stored statuses in line with their pages and
// outputs (a document whose pages were all made done while its status was
// not written, a redacted document whose outputs are gone), updating the
// list to match, and commits when anything moved.
void settle_listed(MatterRepos& m, const std::string& job_id, std::vector<DocumentSummary>& documents);

// The Matter's documents as the catalogue lists them, settled.
std::vector<DocumentSummary> settled_documents(MatterRepos& m, const std::string& job_id,
                                               const db::ListWindow& window = {});

}  // namespace review_states
}  // namespace velloran::services
