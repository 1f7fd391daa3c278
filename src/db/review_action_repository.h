// The audit log (`review_actions`, Matter database): append-only, every row
// naming how the change was made (its provenance).
//
// Writing order for every change to a box, binding on every service: update
// the box's tags and reason, then write the audit row (which copies them from
// the box), then change the box's status. Outside a transaction an
// interruption then leaves an audit row whose box still looks undecided,
// never a decided box the log does not account for.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/deferred.h"

namespace velloran::db {

inline constexpr const char* OPERATOR = "operator";
inline constexpr const char* GROUP = "group";
inline constexpr const char* FOLLOW = "follow";
inline constexpr const char* PROPAGATION = "propagation";
const std::set<std::string>& PROVENANCES();
// The only action types whose rows have no page.
const std::set<std::string>& DOCUMENT_ACTIONS();
// The operator's assertions that a page is done.
const std::set<std::string>& PAGE_ASSERTIONS();

struct NewReviewAction {
  std::string job_id;
  std::string document_id;
  std::optional<std::string> page_id;
  std::optional<std::string> candidate_id;
  std::string action_type;
  std::string provenance;  // required: one of PROVENANCES
  std::optional<std::string> old_status;
  std::optional<std::string> new_status;
  // A box's geometry before and after ({"x", "y", "w", "h"}), stored as given.
  std::optional<Json> old_bbox;
  std::optional<Json> new_bbox;
  std::optional<std::string> old_category;
  std::optional<std::string> new_category;
  std::optional<std::string> reviewer_id;
  // Only for page- and document-level rows; a box's reason comes from its row.
  std::optional<std::string> reason;
  // What else the action records; stored with its keys sorted at every level.
  std::optional<Json> detail;
};

// One audit row as stored.
struct ActionRecord {
  std::string action_id;
  std::string job_id;
  std::string document_id;
  std::optional<std::string> page_id;       // none for a document-level action
  std::optional<std::string> candidate_id;  // set for an action on one box
  std::string action_type;
  std::optional<std::string> old_status;
  std::optional<std::string> new_status;
  std::optional<std::string> old_bbox_json;
  std::optional<std::string> new_bbox_json;
  std::optional<std::string> old_category;
  std::optional<std::string> new_category;
  std::optional<std::string> reviewer_id;
  std::string created_at;
  std::optional<std::string> tags_json;  // copied from the box as it stood
  std::optional<std::string> reason;
  std::optional<std::string> provenance;  // one of PROVENANCES (null on rows older than it)
  std::optional<std::string> detail_json;

  // The box's geometry before and after (objects); null when not recorded
  // or unreadable.
  Json old_bbox() const;
  Json new_bbox() const;
  // The tag list as it was copied from the box, items that are not text
  // included (the log records what was written); empty when none.
  Json tags_as_written() const;
  // The action's detail object; empty when none or unreadable.
  Json detail() const;
};

// An audit row as the decisions log reads it: with whether its box's
// select-similar group ignores case, when it has a group whose row exists.
struct LoggedAction {
  ActionRecord action;
  std::optional<bool> group_ignore_case;
};

class ReviewActionRepository {
 public:
  explicit ReviewActionRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  // Checks the row (ValueError before anything is written), copies a box's
  // tags and reason from its candidate row, inserts and commits. Returns the
  // row as written.
  ActionRecord create(const NewReviewAction& action);
  std::vector<ActionRecord> list_by_page(const std::string& page_id);
  std::vector<ActionRecord> list_by_candidate(const std::string& candidate_id);
  std::vector<ActionRecord> list_by_job(const std::string& job_id, int64_t limit = 500, int64_t offset = 0);
  // Every row of the Matter in the order the decisions were made (created_at,
  // then insertion).
  std::vector<LoggedAction> list_for_decisions_log(const std::string& job_id);
  // Each box's latest decision (verdict, geometry, grounds, add, group or
  // follow), and each page's latest assertion that it is done: candidate_id
  // or page_id, action_type, provenance, reviewer_id, created_at.
  struct Latest {
    std::string action_type;
    std::optional<std::string> provenance;
    std::optional<std::string> reviewer_id;
    std::string created_at;
  };
  std::map<std::string, Latest> latest_box_decisions(const std::string& job_id);
  std::map<std::string, Latest> latest_page_assertions(const std::string& job_id);
  std::map<std::string, int64_t> count_by_action_type(const std::string& job_id);
  // Pages that received a change made away from them (group, follow,
  // propagation; never a recorded reason) after their last done assertion.
  std::set<std::string> pages_changed_since_assertion(const std::vector<std::string>& page_ids);

  // Pages of the document with an audit row created strictly after `since`.
  std::set<std::string> pages_acted_on_after(const std::string& document_id, const std::string& since);

 private:
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
