/*
 * Works out where a page, and then its document, stand after boxes change, and writes a status
 * only when it moves. An edit enters at settle_page, which counts the page's boxes by status,
 * applies the pure rule and then goes on to settle_document, which counts the done pages afresh.
 * An empty optional from a pure rule means no write. Listings take another path: settle_listed
 * works from summaries instead of page rows, and commits its own changes.
 */
#include "services/review_states.h"

#include <algorithm>

#include "common/log.h"
#include "db/box_status.h"
#include "services/repos.h"

namespace velloran::services::review_states {

using db::DocumentStatus;
using db::PageStatus;

std::optional<PageStatus> page_after_edit(const BoxCounts& boxes, PageStatus current, bool flagged) {
  int64_t total = 0;
  for (const auto& [status, n] : boxes) total += n;
  if (total == 0) return std::nullopt;
  auto it = boxes.find("pending");
  const int64_t pending = it == boxes.end() ? 0 : it->second;
  // Of three boxes, three pending gives pending; one or none pending gives in progress. Even a
  // page with every box decided is not made done here.
  PageStatus next = pending == total ? PageStatus::kPending : PageStatus::kInProgress;
  // One pending box is enough to reopen a done page, flagged or not.
  if (flagged && next == PageStatus::kInProgress && pending == 0 && db::is_done(current)) {
    next = current == PageStatus::kConfirmedClear && db::redacting_count(boxes) > 0 ? PageStatus::kCompleted : current;
  }
  if (next == current) return std::nullopt;
  return next;
}

DocumentStatus by_done_pages(size_t pages, size_t done) {
  // Without the pages > 0 test a document with no pages would count as reviewed, since 0 == 0.
  if (pages > 0 && done == pages) return DocumentStatus::kReviewed;
  return done > 0 ? DocumentStatus::kReviewing : DocumentStatus::kDetected;
}

std::optional<DocumentStatus> document_after_page_change(DocumentStatus current, size_t pages, size_t done) {
  if (current == DocumentStatus::kFailed || current == DocumentStatus::kIndexed || pages == 0) return std::nullopt;
  const DocumentStatus next = by_done_pages(pages, done);
  const bool was_reviewed = current == DocumentStatus::kReviewed || current == DocumentStatus::kReviewing ||
                            current == DocumentStatus::kRedacted;
  // With no page done, only a document that had got as far as review falls back to detected; any
  // other status stays. A redacted document with all its pages still done does move, to reviewed,
  // because next differs from current.
  if (next == current || (next == DocumentStatus::kDetected && !was_reviewed)) return std::nullopt;
  return next;
}

namespace {

std::pair<size_t, size_t> pages_and_done(MatterRepos& m, const std::string& document_id) {
  const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
  const auto done =
      std::count_if(pages.begin(), pages.end(), [](const db::PageRecord& p) { return db::is_done(p.review_status); });
  return {pages.size(), static_cast<size_t>(done)};
}

}  // namespace

void settle_page(MatterRepos& m, const std::string& page_id, bool flagged) {
  const db::PageRecord page = m.require_page(page_id);
  const PageStatus current = page.review_status;
  if (auto next = page_after_edit(m.candidates.count_by_status(page_id), current, flagged)) {
    m.pages.update_review_status(page_id, *next);
  }
  // Runs even when the page kept its status, since a redacted document must still leave that
  // status after an edit. It has to follow the page write, because the done pages are read back
  // from the store.
  settle_document(m, page.document_id);
}

void settle_document(MatterRepos& m, const std::string& document_id) {
  auto doc = m.documents.get(document_id);
  if (!doc) return;
  const DocumentStatus current = db::stored_document_status(doc->status);
  const auto [pages, done] = pages_and_done(m, document_id);
  const std::optional<DocumentStatus> next = document_after_page_change(current, pages, done);
  if (!next) return;
  m.documents.update_status(document_id, *next);
  log::info("document.status_recomputed", {{"document_id", document_id},
                                           {"from", std::string(db::status_name(current))},
                                           {"to", std::string(db::status_name(*next))}});
}

// Only computes: it skips the failed and indexed guards of settle_document and leaves the write to
// the caller.
DocumentStatus by_stored_pages(MatterRepos& m, const std::string& document_id) {
  const auto [pages, done] = pages_and_done(m, document_id);
  return by_done_pages(pages, done);
}

void settle_listed(MatterRepos& m, const std::string& job_id, std::vector<DocumentSummary>& documents) {
  int promoted = 0, reset = 0;
  for (DocumentSummary& d : documents) {
    const size_t done = d.done_page_numbers.size();
    if (d.pages > 0 && static_cast<int64_t>(done) == d.pages &&
        (d.status == DocumentStatus::kDetected || d.status == DocumentStatus::kReviewing)) {
      m.documents.update_status(d.document_id, DocumentStatus::kReviewed);
      d.status = DocumentStatus::kReviewed;
      ++promoted;
    } else if (d.status == DocumentStatus::kRedacted && !d.has_output) {
      m.documents.update_status(d.document_id, DocumentStatus::kReviewed);
      d.status = DocumentStatus::kReviewed;
      log::info("document.redacted_output_missing_reset", {{"document_id", d.document_id}});
      ++reset;
    }
  }
  if (promoted > 0) log::info("document.status_reconciled", {{"job_id", job_id}, {"promoted", promoted}});
  // One commit covers every document moved in the loop. It also ends whatever transaction is open
  // on this connection, so don't call this in the middle of a larger one.
  if (promoted + reset > 0) m.conn->commit();
}

// Settles just the documents the window lists; the returned summaries already carry the new
// statuses.
std::vector<DocumentSummary> settled_documents(MatterRepos& m, const std::string& job_id,
                                               const db::ListWindow& window) {
  std::vector<DocumentSummary> documents = list_documents(m, job_id, window);
  settle_listed(m, job_id, documents);
  return documents;
}

}  // namespace velloran::services::review_states
