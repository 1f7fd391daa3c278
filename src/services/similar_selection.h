// Select similar: a box's words raised wherever else they stand, in its
// document or across the Matter, as matches of one group that follow their
// origin's decisions until set apart or decided by hand; the group buttons;
// and what a decision on an origin hands its followers.
//
// Invariants:
//  - Group rows are never deleted: a group whose matches are all dismissed
//    has ended, and every group button refuses it.
//  - A match decided by hand, or set apart, is never moved by its origin.
//  - Each act's writes form one transaction; telemetry follows its commit.
//  - Nothing is written on an excluded document.
//
// The review verbs call after_decision and hold_origin_to_its_string; this
// module calls no review verb.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/box_status.h"
#include "db/propagation_group_repository.h"
#include "db/sqlite.h"
#include "engine_types/types.h"
#include "services/review_service.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class MatterSearch;
class TelemetryService;
struct MatterRepos;

// What Select similar found for one origin box, and, once pressed, made.
struct SimilarOutcome {
  std::string origin_candidate_id;
  std::string origin_string;
  bool ignore_case = false;
  std::optional<std::string> refusal;  // why nothing was searched or raised
  std::vector<int64_t> pages_read_by_ocr;
  std::vector<int64_t> pages_not_searched;
  bool fully_searched = false;  // every page read from its text layer, in every document searched
  bool truncated = false;
  int64_t skipped_existing = 0;  // occurrences a box already covers
  int64_t would_create = 0;
  // How far the search reached; none for a press refused before searching.
  struct Reach {
    bool whole_matter = false;
    int64_t other_documents_matched = 0;
    int64_t other_pages_not_searched = 0;
  };
  std::optional<Reach> reach;

  // A preview's: the boxes it would raise on the origin's document, by page,
  // and (whole-Matter previews) on the other documents' pages.
  bool preview = false;
  std::map<int64_t, std::vector<engine::BBox>> occurrences_by_page;
  struct Elsewhere {
    std::string document_id;
    int64_t page_number = 0;
    std::vector<engine::BBox> boxes;
  };
  std::optional<std::vector<Elsewhere>> occurrences_elsewhere;

  // A press's: the group the matches joined, the boxes made, their status.
  std::optional<std::string> group_id;
  std::vector<std::string> created_candidate_ids;
  std::optional<std::string> member_status;
};

class SimilarSelection {
 public:
  SimilarSelection(MatterStore& store, engine::EngineAdapter& adapter, TelemetryService& telemetry,
                   MatterSearch& search)
      : store_(store), adapter_(adapter), telemetry_(telemetry), search_(search) {}

  // A propagation raises every other occurrence of the string an origin box
  // covers, in its document, as a match in one group. The preview writes
  // nothing. With `whole_matter` the other included documents are searched
  // too, for the origin's words, and their matches join the same group.
  SimilarOutcome preview_similar(const std::string& job_id, const std::string& document_id,
                                 const std::string& origin_id, bool ignore_case = false, bool whole_matter = false);
  SimilarOutcome select_similar(const std::string& job_id, const std::string& document_id, const std::string& origin_id,
                                const SentGrounds& grounds = {}, bool ignore_case = false, bool whole_matter = false);
  // A group as its panel shows it: its origin, its counts, what each button
  // would change, and its members in the group's order.
  struct GroupMember {
    std::string candidate_id;
    int64_t page = 0;
    std::string status;
  };
  struct GroupState {
    std::string group_id;
    std::optional<std::string> origin_candidate_id, origin_status;
    std::vector<std::string> origin_tags;
    std::optional<std::string> origin_reason;
    std::string origin_string;
    std::optional<int64_t> origin_page_number;
    int64_t pending_count = 0, redacting_count = 0, keeping_count = 0, dismissed_count = 0, total_count = 0;
    int64_t surviving_count = 0, decided_on_own_count = 0;
    int64_t would_accept = 0, would_reject = 0, would_reset = 0, would_dismiss = 0;
    std::vector<int64_t> undecided_pages;  // ascending
    std::vector<GroupMember> members;
  };
  GroupState group_state(const std::string& job_id, const std::string& group_id);
  // The group buttons; each refuses a group that has ended, and answers the
  // boxes it changed.
  std::vector<std::string> accept_group(const std::string& job_id, const std::string& group_id);
  std::vector<std::string> reject_group(const std::string& job_id, const std::string& group_id);
  std::vector<std::string> reset_group(const std::string& job_id, const std::string& group_id);
  std::vector<std::string> dismiss_group(const std::string& job_id, const std::string& group_id,
                                         bool include_origin = false);
  // What a box propagated, over every group it originated; and Delete all
  // (the boxes dismissed, the origin last).
  struct OriginState {
    std::vector<std::string> group_ids;
    int64_t surviving_count = 0;  // matches not dismissed
    int64_t removable_count = 0;  // of them, those Delete all would remove
  };
  OriginState origin_propagation_state(const std::string& job_id, const std::string& candidate_id);
  std::vector<std::string> dismiss_origin_with_matches(const std::string& job_id, const std::string& candidate_id);
  // Matches set apart and rejoined: each refuses a box that is not a live
  // match, and answers the match as stored with its two marks.
  struct MatchMarks {
    db::CandidateRecord box;
    bool decided_separately = false;
    bool decided_on_own = false;
  };
  MatchMarks decide_separately(const std::string& job_id, const std::string& candidate_id);
  MatchMarks follow_origin_again(const std::string& job_id, const std::string& candidate_id);
  // Hands an origin's new verdict (and the sent grounds) to its followers,
  // after the origin's own decision was committed; the ids changed.
  std::vector<std::string> propagate_from_origin(const std::string& job_id, const std::string& origin_id,
                                                 const std::string& new_status, const std::string& action_type,
                                                 const std::string& event, const SentGrounds& grounds);

  // Hands an origin's recorded grounds to its followers; the ids changed.
  std::vector<std::string> grounds_to_followers(MatterRepos& m, const std::string& origin_id);
  // The origin lock: refuses moving a live group's origin onto other text.
  void hold_origin_to_its_string(MatterRepos& m, const db::CandidateRecord& box, const BoxGeometry& to);
  // What a verdict or reset hands on once its own decision is committed:
  // followers reached, and a reset match following its origin again.
  int64_t after_decision(MatterRepos& m, const std::string& job_id, const db::CandidateRecord& box, db::BoxVerb verb,
                         const SentGrounds& grounds);

 private:
  using Events = std::vector<TelemetryService::Queued>;
  struct SimilarPlan;
  SimilarPlan plan_similar(MatterRepos& m, const std::string& job_id, const std::string& document_id,
                           const std::string& origin_id, bool ignore_case, bool whole_matter);
  struct GroupDecision {
    std::string new_status;
    std::string action_type;
    std::string provenance;
    std::string event;
    bool include_origin = false;
    bool followers_only = false;
    SentGrounds grounds;
  };
  static GroupDecision group_button_decision(const std::string& name);
  // Decides one group's members in one transaction, emits after its commit;
  // the ids changed.
  std::vector<std::string> decide_group(MatterRepos& m, const std::string& job_id, const db::GroupRecord& group,
                                        const GroupDecision& decision);
  std::vector<std::string> group_button(const std::string& job_id, const std::string& group_id,
                                        const GroupDecision& decision);
  // Lets one live match take its origin's verdict and grounds again.
  void follow_origin(MatterRepos& m, const std::string& job_id, const std::string& match_id);

  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  TelemetryService& telemetry_;
  MatterSearch& search_;
};

}  // namespace velloran::services
