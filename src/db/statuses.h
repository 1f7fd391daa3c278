// The processing states of a Matter (`jobs.status`) and of a document
// (`documents.status`), and the moves between them, in one place.
//
// The repositories write a status only through a move this table allows, in
// one statement that also checks where the row stands, so a move decided on a
// stale read cannot land. A move the table does not hold is a fault of ours,
// not of the operator: it throws StatusMoveRefused (answered 500) and writes
// nothing. Re-writing the status a row already holds is always allowed (it
// refreshes the error text and `updated_at`).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velloran::db {

enum class MatterStatus { kCreated, kIndexing, kDetecting, kReview, kRedacting, kCompleted, kFailed, kCancelled };

// `kRedacting` is admitted by the store and never written for a document.
enum class DocumentStatus { kIndexed, kDetecting, kDetected, kReviewing, kReviewed, kRedacting, kRedacted, kFailed };

// A page's review state (`pages.review_status`). Only the operator's
// assertions make a page done (completed, or confirmed clear of anything to
// redact); every recompute moves it between pending and in progress.
enum class PageStatus { kPending, kInProgress, kCompleted, kConfirmedClear };

std::string_view status_name(MatterStatus s);
std::string_view status_name(DocumentStatus s);
std::optional<MatterStatus> matter_status_named(std::string_view name);
std::optional<DocumentStatus> document_status_named(std::string_view name);
std::string_view status_name(PageStatus s);
std::optional<PageStatus> page_status_named(std::string_view name);
// The one test of a done page.
bool is_done(PageStatus s);

// A name read back from a row; throws std::logic_error for a name the table
// does not know (the store's CHECK constraint admits none).
MatterStatus stored_matter_status(std::string_view name);
DocumentStatus stored_document_status(std::string_view name);
PageStatus stored_page_status(std::string_view name);

bool move_allowed(MatterStatus from, MatterStatus to);
bool move_allowed(DocumentStatus from, DocumentStatus to);

// The stored names a row may move to `to` from (the SQL IN list's values).
std::string allowed_sources_sql(MatterStatus to);
std::string allowed_sources_sql(DocumentStatus to);

class StatusMoveRefused : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace velloran::db
