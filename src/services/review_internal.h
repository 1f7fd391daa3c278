// Helpers shared by the source files of the review verbs and of Select
// similar (similar_selection.h); not for other services.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/document_repository.h"
#include "db/review_action_repository.h"
#include "db/sqlite.h"
#include "services/detection_dedup.h"
#include "services/review_service.h"

namespace velloran::services::review_detail {

// The verdict a status stands for: none for pending and dismissed boxes.
std::optional<Verdict> verdict_of(const std::string& status);
// "Candidate {id} not found" when missing.
db::CandidateRecord load_candidate(MatterRepos& m, const std::string& candidate_id);
// The document, refusing with DocumentExcludedError when the operator excluded it.
db::DocumentRecord writable_document(MatterRepos& m, const std::string& document_id);
// Raises SourceMissingError when the document's source cannot be opened.
void check_source(const db::DocumentRecord& document);
// Raises GroundsContradictError when sent tags cannot go with the verdict.
void check_grounds(const SentGrounds& grounds, std::optional<Verdict> verdict);
// A page- or document-level audit row of the operator (no box).
db::NewReviewAction page_action(const db::DocumentRecord& doc, const std::string& page_id, const std::string& type);
// A box's audit row of the operator; callers set the statuses.
db::NewReviewAction box_action(const db::DocumentRecord& doc, const db::CandidateRecord& candidate,
                               const std::string& type);

// The standard telemetry payload of a decision on a box, and its ids.
Json decision_payload(const db::CandidateRecord& c, const std::string& old_status, const std::string& new_status);
telemetry::EventIds ids_of(const db::CandidateRecord& c, const std::string& job_id);

// The two marks the audit log gives a box, read from its rows in log order
// (created_at, then insertion). Separately: the latest decide_separately /
// follow_origin row is decide_separately. Individually: walking accept,
// reject, undo, decide_separately and follow_origin rows, a separate mark is
// set by decide_separately, both are cleared by follow_origin, and the
// decided mark is set by the operator's accept or reject and cleared by the
// operator's undo (other provenances are not the operator deciding this box).
struct Decided {
  bool separately = false;
  bool individually = false;
};
Decided decided_marks(const std::vector<db::ActionRecord>& rows);
Decided decided_marks(MatterRepos& m, const std::string& candidate_id);

// Whether a box holds at least `fraction` of another box's area
// (detection_dedup.h).
using services::covers;
// By verb index (accept, reject, reset, dismiss): its audit action type, the
// status it leaves, and its telemetry event.
const char* action_type_of(int verb);
const char* new_status_of(int verb);
const char* event_of(int verb);
// The string of the newest select-similar group the box leads that still
// has surviving matches; none when it leads no live group.
std::optional<std::string> live_group_string(MatterRepos& m, const std::string& candidate_id);
// A live select-similar match whose verdict, tags and reason are its origin's.
bool is_follower(MatterRepos& m, const db::CandidateRecord& candidate);

// A select-similar group's members in the group's order: page, top, left.
std::vector<db::CandidateRecord> members_in_order(MatterRepos& m, const std::string& group_id);

}  // namespace velloran::services::review_detail
