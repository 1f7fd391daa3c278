// Helpers shared by the review service's source files; not for other services.
#pragma once

#include <optional>
#include <string>

#include "db/review_action_repository.h"
#include "db/sqlite.h"
#include "services/review_service.h"

namespace velloran::services::review_detail {

bool is_redacting(const std::string& status);
// "Candidate {id} not found" when missing.
db::Row load_candidate(MatterRepos& m, const std::string& candidate_id);
// The document, refusing with DocumentExcludedError when the operator excluded it.
db::Row writable_document(MatterRepos& m, const std::string& document_id);
// Raises GroundsContradictError when sent tags cannot go with the verdict.
void check_grounds(const SentGrounds& grounds, std::optional<Verdict> verdict);
// A page- or document-level audit row of the operator (no box).
db::NewReviewAction page_action(const db::Row& doc, const std::string& page_id, const std::string& type);

}  // namespace velloran::services::review_detail
