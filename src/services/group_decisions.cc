// Select similar's group buttons: deciding every member of a group at once
// (skipping what the operator decided on its own), and the group's state.
#include <algorithm>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/log.h"
#include "db/box_status.h"
#include "services/matter_store.h"
#include "services/propagation_internal.h"
#include "services/repos.h"
#include "services/review_internal.h"
#include "services/review_service.h"
#include "services/review_states.h"
#include "services/similar_selection.h"
#include "services/telemetry_service.h"

namespace velloran::services {

using namespace review_detail;

// ---------------------------------------------------------------- deciding a group

SimilarSelection::GroupDecision SimilarSelection::group_button_decision(const std::string& name) {
  // The verb's own rule; a group's accept and reject decide its origin too.
  const std::optional<db::BoxVerb> verb = db::verb_named(name);
  if (!verb) throw std::out_of_range("no group button " + name);
  const db::VerbRule& rule = db::rule_of(*verb);
  // Reset and dismiss leave the origin alone unless the caller changes the decision afterwards, as
  // dismiss_group does.
  const bool decides_origin = *verb == db::BoxVerb::kAccept || *verb == db::BoxVerb::kReject;
  return {std::string(db::status_name(rule.leaves)),
          std::string(rule.action),
          db::GROUP,
          std::string(rule.event),
          decides_origin,
          false,
          {}};
}

// Applies one decision to the members it may touch and returns the ids that changed. Box statuses,
// audit rows, grounds and page states go into a single transaction, so a failure partway leaves
// the group as it was.
std::vector<std::string> SimilarSelection::decide_group(MatterRepos& m, const std::string& job_id,
                                                        const db::GroupRecord& group, const GroupDecision& d) {
  const std::string group_id = group.group_id;
  const std::vector<db::CandidateRecord> members = members_in_order(m, group_id);
  // Remembers the answer per document, so a group with many boxes in one document looks its
  // exclusion up once.
  std::map<std::string, bool> excluded;  // document id -> excluded
  std::vector<std::string> changed;
  std::vector<std::string> pages;  // touched, in member order
  Events events;
  {
    auto tx = m.transaction();
    for (const db::CandidateRecord& c : members) {
      const std::string id = c.candidate_id;
      const std::string status = c.status;
      const bool is_origin = is_origin_of(group, id);
      if (is_origin && !d.include_origin) continue;
      const std::string doc_id = c.document_id;
      if (!excluded.count(doc_id)) {
        auto doc = m.documents.get(doc_id);
        // A document whose row cannot be found is treated like an excluded one, which also means
        // the dereference further down finds a row.
        excluded[doc_id] = !doc || doc->excluded_at.has_value();
      }
      if (excluded[doc_id]) continue;
      const Decided marks = decided_marks(m, id);
      // This mark shields a box in every case, the origin included. The other mark, tested below,
      // shields a follower only once it is no longer pending, unless the decision is for followers
      // only.
      if (marks.separately) continue;
      // A dismissed box is not brought back by a group decision, whether accept, reject or reset.
      if (status == "dismissed" && d.new_status != "dismissed") continue;
      if (d.followers_only && marks.individually) continue;
      // A follower the operator rejected on its own keeps that answer when the group is accepted.
      // The origin is exempt from this test, so the same button does change an origin that was
      // decided individually.
      if (!is_origin && status != "pending" && marks.individually) continue;
      // A box already in the wanted state gets no audit row, no event and no page update, so
      // pressing the same button twice returns an empty list the second time.
      if (status == d.new_status) continue;

      if (d.grounds.sent()) write_grounds(m, id, cleaned(d.grounds));
      const db::DocumentRecord doc = *m.documents.get(doc_id);
      db::NewReviewAction a = box_action(doc, c, d.action_type);
      a.provenance = d.provenance;
      // The old status comes from the member list read before the transaction, so it is still the
      // earlier value when the update below has run.
      a.old_status = status;
      a.new_status = d.new_status;
      m.reviews.create(a);
      m.candidates.update_status(id, d.new_status);
      // Events are only gathered here; they go out after the commit.
      events.push_back(
          {d.event, with_group_source(decision_payload(c, status, d.new_status), group_id), ids_of(c, job_id)});
      changed.push_back(id);
      // Keeps each page once, in the order first touched, so a page with several changed boxes is
      // settled a single time.
      if (std::find(pages.begin(), pages.end(), c.page_id) == pages.end()) pages.push_back(c.page_id);
    }

    // Only a dismissal made in the group's name can give a page its earlier verdict back; other
    // decisions settle the page from its boxes.
    const bool removing = d.new_status == "dismissed" && d.provenance == db::GROUP;
    // Holds all the followers, including those skipped above, because the earlier verdict is
    // worked out against the group's matches as a whole and not just this call's changes.
    std::set<std::string> matches;
    for (const db::CandidateRecord& c : members) {
      if (!is_origin_of(group, c.candidate_id)) matches.insert(c.candidate_id);
    }
    for (const std::string& page_id : pages) {
      // The count is taken again from the boxes, so this loop has to run after the status updates
      // above.
      m.pages.update_candidate_count(page_id, boxes_not_dismissed(m, page_id));
      const std::optional<std::string> verdict = removing ? verdict_before_group(m, page_id, matches) : std::nullopt;
      if (verdict) {
        // The verdict is written straight to the page instead of being settled, so the document
        // needs its own settling call afterwards.
        m.pages.update_review_status(page_id, db::stored_page_status(*verdict));
        review_states::settle_document(m, m.require_page(page_id).document_id);
        log::info("select_similar.page_verdict_restored",
                  {{"page_id", page_id}, {"group_id", group_id}, {"review_status", *verdict}});
      } else {
        review_states::settle_page(m, page_id);
      }
    }
    tx.commit();
  }
  // Sent after the commit, so a transaction that rolls back reports no decisions that never took
  // effect.
  telemetry_.emit_all(events);
  return changed;
}

// The common path of the four buttons. Its checks come before decide_group opens the transaction:
// an unknown group, then a group with no surviving members, then the origin's document.
std::vector<std::string> SimilarSelection::group_button(const std::string& job_id, const std::string& group_id,
                                                        const GroupDecision& d) {
  MatterRepos& m = store_.matter(job_id);
  std::optional<db::GroupRecord> group = m.propagation_groups.get(group_id);
  if (!group) throw ValueError("Propagation group " + group_id + " not found");
  if (surviving_members(m.candidates.list_by_group(group_id), *group).empty()) {
    log::info("select_similar.group_ended_refused", {{"group_id", group_id}, {"action", d.action_type}});
    throw GroupEndedError(kGroupEnded);
  }
  // A group without an origin id, or whose origin box can no longer be found, passes without this
  // check; its followers can still be decided.
  if (auto origin_id = group->origin_candidate_id) {
    if (auto origin = m.candidates.get(*origin_id)) writable_document(m, origin->document_id);
  }
  const std::vector<std::string> changed = decide_group(m, job_id, *group, d);
  log::info("select_similar.group_decided",
            {{"group_id", group_id}, {"action", d.action_type}, {"changed", changed.size()}});
  return changed;
}

std::vector<std::string> SimilarSelection::accept_group(const std::string& job_id, const std::string& group_id) {
  return group_button(job_id, group_id, group_button_decision("accept"));
}
std::vector<std::string> SimilarSelection::reject_group(const std::string& job_id, const std::string& group_id) {
  return group_button(job_id, group_id, group_button_decision("reject"));
}
std::vector<std::string> SimilarSelection::reset_group(const std::string& job_id, const std::string& group_id) {
  return group_button(job_id, group_id, group_button_decision("reset"));
}
std::vector<std::string> SimilarSelection::dismiss_group(const std::string& job_id, const std::string& group_id,
                                                         bool include_origin) {
  GroupDecision d = group_button_decision("dismiss");
  // Replaces the default that leaves the origin out, so the caller chooses whether the origin's
  // own box goes with its matches.
  d.include_origin = include_origin;
  return group_button(job_id, group_id, d);
}

SimilarSelection::GroupState SimilarSelection::group_state(const std::string& job_id, const std::string& group_id) {
  MatterRepos& m = store_.matter(job_id);
  std::optional<db::GroupRecord> group = m.propagation_groups.get(group_id);
  if (!group) throw ValueError("Propagation group " + group_id + " not found");
  const std::vector<db::CandidateRecord> members = members_in_order(m, group_id);
  const std::optional<std::string> origin_id = group->origin_candidate_id;
  std::optional<db::CandidateRecord> origin;
  for (const db::CandidateRecord& c : members) {
    if (origin_id && c.candidate_id == *origin_id) origin = c;
  }
  // The origin may no longer be listed as a member. It is then fetched by id so its tags, reason
  // and status can still be shown, but it stays out of the counts.
  if (!origin && origin_id) origin = m.candidates.get(*origin_id);

  GroupState out;
  out.group_id = group_id;
  out.origin_candidate_id = origin_id;
  out.origin_string = group->origin_string;
  out.total_count = static_cast<int64_t>(members.size());
  std::map<std::string, int64_t> by_status;
  // A set, so the pages come out in ascending order without repeats: pending boxes on pages 4, 2
  // and 4 give 2, 4.
  std::set<int64_t> undecided_pages;
  std::map<db::BoxVerb, int64_t> would;
  // Take a pending origin with three followers: one pending, one rejected individually and one
  // dismissed, none marked as decided separately. The total is 4, two followers survive and one of
  // them counts as decided on its own. Accept would change 2 boxes, the origin and the pending
  // follower; dismiss would change 1, since the origin is left out of that figure.
  for (const db::CandidateRecord& c : members) {
    const std::string id = c.candidate_id;
    const std::string status = c.status;
    const bool is_origin = origin_id && id == *origin_id;
    ++by_status[status];
    if (status == "pending") undecided_pages.insert(c.bbox_page);
    out.members.push_back({id, c.bbox_page, status});
    const Decided marks = decided_marks(m, id);
    if (!is_origin && status != "dismissed") {
      ++out.surviving_count;
      if (marks.separately || (status != "pending" && marks.individually)) ++out.decided_on_own_count;
    }
    // What each button would change: the skips of deciding a group, less
    // the excluded-document and followers-only ones.
    for (db::BoxVerb v : {db::BoxVerb::kAccept, db::BoxVerb::kReject, db::BoxVerb::kReset, db::BoxVerb::kDismiss}) {
      const std::string target(db::status_name(db::rule_of(v).leaves));
      if (is_origin && (v == db::BoxVerb::kReset || v == db::BoxVerb::kDismiss)) continue;
      if (marks.separately) continue;
      if (!is_origin && status != "pending" && marks.individually) continue;
      if (status == "dismissed" || status == target) continue;
      ++would[v];
    }
  }
  // group_button refuses a group with no surviving members, so such a group keeps the default
  // figures and does not promise changes for its origin alone.
  if (out.surviving_count > 0) {
    out.would_accept = would[db::BoxVerb::kAccept];
    out.would_reject = would[db::BoxVerb::kReject];
    out.would_reset = would[db::BoxVerb::kReset];
    out.would_dismiss = would[db::BoxVerb::kDismiss];
  }
  // Looks before reading because a status that no member has is missing from the map, and at would
  // throw for it.
  auto count = [&](const char* s) { return by_status.count(s) ? by_status.at(s) : int64_t{0}; };
  out.pending_count = count("pending");
  out.redacting_count = db::redacting_count(by_status);
  out.keeping_count = count("rejected");
  out.dismissed_count = count("dismissed");
  out.undecided_pages.assign(undecided_pages.begin(), undecided_pages.end());
  if (origin) {
    const Grounds g = grounds_of(*origin);
    out.origin_tags = g.tags;
    out.origin_reason = g.reason;
    out.origin_status = origin->status;
    out.origin_page_number = origin->bbox_page;
  }
  return out;
}

}  // namespace velloran::services
