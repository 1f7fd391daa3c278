// Select similar: propagation groups, their buttons, followers and the
// origin lock.
//
// Invariants:
//  - A group's row is never deleted or changed; its members are the boxes
//    stamped with its id. The origin is stamped too unless it already
//    belongs to someone else's group.
//  - A decision the operator made on one box (its own verdict, or setting it
//    apart) is never overridden at a distance: group buttons, following and
//    Delete all skip such boxes.
//  - Every write appends its audit row with the provenance that says how it
//    was made (propagation, group, follow, operator), in the one write order
//    of the audit log: grounds, row, status.
#include <algorithm>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/log.h"
#include "db/box_status.h"
#include "engine/adapter.h"
#include "engine_types/similar.h"
#include "services/matter_search.h"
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

namespace review_detail {

// A box's grounds read leniently: tags as stored, an empty reason as none.
Grounds grounds_of(const db::CandidateRecord& c) {
  // Grounds are compared to decide whether an audit row is due. Turning an empty reason into none
  // on this side, as cleaned() does on the other, keeps a mere difference in form from counting as
  // a change.
  std::optional<std::string> reason = c.operator_reason;
  if (reason && reason->empty()) reason.reset();
  return Grounds{c.tags(), reason};
}

// Sent grounds as they are stored: empty tags dropped, an empty reason none.
Grounds cleaned(const SentGrounds& sent) {
  // Tags "a" and "" with an empty reason become the single tag "a" and no reason. Tags that were
  // not sent at all become an empty list, so a caller must ask sent() first if it wants to leave
  // existing grounds alone.
  Grounds g;
  for (const std::string& t : sent.tags.value_or(std::vector<std::string>{})) {
    if (!t.empty()) g.tags.push_back(t);
  }
  if (sent.reason && !sent.reason->empty()) g.reason = sent.reason;
  return g;
}

void write_grounds(MatterRepos& m, const std::string& candidate_id, const Grounds& g) {
  m.candidates.update_tags_and_reason(candidate_id, g.tags, g.reason);
}

// The group a box belongs to and that group's origin, when the box is a
// live match: not dismissed, in a group whose row exists and whose origin is
// another box that exists.
struct MatchOf {
  db::GroupRecord group;
  db::CandidateRecord origin;
};

// The origin's status is not looked at: a match whose origin was dismissed still passes here.
// is_follower() adds that test for callers that need an origin able to lead.
std::optional<MatchOf> live_match(MatterRepos& m, const db::CandidateRecord& c) {
  if (c.status == "dismissed") return std::nullopt;
  const std::optional<std::string> group_id = c.propagation_group_id;
  if (!group_id) return std::nullopt;
  // The box may carry the id of a group that has no row; it is then treated as ungrouped and not
  // as an error.
  std::optional<db::GroupRecord> group = m.propagation_groups.get(*group_id);
  if (!group) return std::nullopt;
  const std::optional<std::string> origin_id = group->origin_candidate_id;
  if (!origin_id || *origin_id == c.candidate_id) return std::nullopt;
  std::optional<db::CandidateRecord> origin = m.candidates.get(*origin_id);
  if (!origin) return std::nullopt;
  return MatchOf{std::move(*group), std::move(*origin)};
}

// True for a live match that was set apart, or that holds a verdict of its own. An accepted match
// the operator decided gives true; once reset to pending it gives false, unless it was also set
// apart.
bool decided_on_own(MatterRepos& m, const db::CandidateRecord& c) {
  if (!live_match(m, c)) return false;
  const Decided marks = decided_marks(m, c.candidate_id);
  return marks.separately || (c.status != "pending" && marks.individually);
}

// A group without an origin id equals no candidate, so it is nobody's and all its undismissed
// members count as survivors.
bool is_origin_of(const db::GroupRecord& group, const std::string& candidate_id) {
  return group.origin_candidate_id == candidate_id;
}

// Members other than the origin that are not dismissed.
std::vector<db::CandidateRecord> surviving_members(const std::vector<db::CandidateRecord>& members,
                                                   const db::GroupRecord& group) {
  // Leaving the origin out is what lets a group end: when just the origin remains the list is
  // empty, the group is no longer live, and the origin may be resized freely or start a new
  // selection.
  std::vector<db::CandidateRecord> out;
  for (const db::CandidateRecord& c : members) {
    if (c.status != "dismissed" && !is_origin_of(group, c.candidate_id)) out.push_back(c);
  }
  return out;
}

// Gives the value stored as the page's candidate count after a dismissal: 2 pending, 1 accepted
// and 4 dismissed boxes make 3. It must be called after the status is written, or the box just
// dismissed is still counted.
int64_t boxes_not_dismissed(MatterRepos& m, const std::string& page_id) {
  int64_t n = 0;
  for (const auto& [status, count] : m.candidates.count_by_status(page_id)) n += status == "dismissed" ? 0 : count;
  return n;
}

Json with_group_source(Json payload, const std::string& group_id) {
  payload["source"] = "select_similar";
  payload["propagation_group_id"] = group_id;
  return payload;
}

// Loads the box and its marks afresh, so the caller gets them as they stand after what it has just
// written.
SimilarSelection::MatchMarks with_marks(MatterRepos& m, const std::string& candidate_id) {
  const db::CandidateRecord c = load_candidate(m, candidate_id);
  return {c, decided_marks(m, candidate_id).separately, decided_on_own(m, c)};
}

// The verdict a page held before a group's matches arrived on it, when
// removing them gives that page back exactly as the operator left it: the
// page's last assertion before the arrival, with nothing but the matches,
// reasons, relabels and assertions happening since, and no box created
// since other than the matches.
std::optional<std::string> verdict_before_group(MatterRepos& m, const std::string& page_id,
                                                const std::set<std::string>& matches) {
  // Three passes over the page's audit rows, which must be in the order they were written. Rows
  // complete_page, relabel, add_candidate for a match, accept for the match give arrival 2 and
  // assertion 0, and the verdict of row 0 is returned. An accept of some other box in place of the
  // relabel gives none.
  const std::vector<db::ActionRecord> rows = m.reviews.list_by_page(page_id);
  const std::set<std::string>& assertions = db::PAGE_ASSERTIONS();
  auto about_a_match = [&](const db::ActionRecord& r) {
    const std::optional<std::string>& id = r.candidate_id;
    return id && matches.count(*id) > 0;
  };
  // These two touch neither which boxes the page has nor what was decided on them, so a verdict
  // given before them still holds.
  auto harmless = [](const std::string& type) { return type == "record_reason" || type == "relabel"; };
  // The size serves as "not found"; without a recorded arrival there is no moment to go back to.
  size_t arrival = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].action_type == "add_candidate" && about_a_match(rows[i])) {
      arrival = i;
      break;
    }
  }
  if (arrival == rows.size()) return std::nullopt;
  std::optional<size_t> asserted;
  // Tests before it decrements, so the unsigned index visits arrival - 1 down to 0 and ends
  // without wrapping round.
  for (size_t i = arrival; i-- > 0;) {
    const std::string type = rows[i].action_type;
    if (assertions.count(type)) {
      asserted = i;
      break;
    }
    // Any other act between the last assertion and the arrival means the page had already moved on
    // from that verdict.
    if (!harmless(type)) return std::nullopt;
  }
  if (!asserted) return std::nullopt;
  // Starts right after the assertion and runs to the end, past the arrival, where rows about the
  // matches themselves are allowed since they go when the matches go.
  for (size_t i = *asserted + 1; i < rows.size(); ++i) {
    const std::string type = rows[i].action_type;
    if (!about_a_match(rows[i]) && !assertions.count(type) && !harmless(type)) return std::nullopt;
  }
  const std::string since = rows[*asserted].created_at;
  for (const db::CandidateRecord& c : m.candidates.list_by_page(page_id)) {
    // The audit rows do not prove that no box was added, so the boxes are checked too. One with
    // the same time as the assertion counts as later, which leans towards giving no verdict back.
    if (!matches.count(c.candidate_id) && c.created_at >= since) return std::nullopt;
  }
  const std::optional<std::string> verdict = rows[*asserted].new_status;
  // The row's new status is returned just when it is a done status; otherwise there is nothing to
  // restore.
  if (verdict && is_done_page_status(*verdict)) return verdict;
  return std::nullopt;
}

}  // namespace review_detail

// A result, even an empty string, means the box still leads a group with surviving matches, so
// callers must test for presence and not for text. With several live groups the newest one's
// string is returned, as later turns overwrite earlier ones.
std::optional<std::string> review_detail::live_group_string(MatterRepos& m, const std::string& candidate_id) {
  std::optional<std::string> newest;
  for (const db::GroupRecord& group : m.propagation_groups.list_by_origin(candidate_id)) {  // oldest first
    if (!surviving_members(m.candidates.list_by_group(group.group_id), group).empty()) {
      newest = group.origin_string;
    }
  }
  return newest;
}

// Asks whether the box would go along with a change to its origin. It is the opposite of
// decided_on_own() for live matches, except that a dismissed origin has no followers.
bool review_detail::is_follower(MatterRepos& m, const db::CandidateRecord& c) {
  auto match = live_match(m, c);
  if (!match || match->origin.status == "dismissed") return false;
  const Decided marks = decided_marks(m, c.candidate_id);
  return !marks.separately && !(c.status != "pending" && marks.individually);
}

// ---------------------------------------------------------------- planning

struct SimilarSelection::SimilarPlan {
  // One page to write on, with just the occurrences that would get a new box. A page where all are
  // already covered is not listed.
  struct PageMatches {
    db::PageRecord page;
    std::vector<engine::Occurrence> fresh;
  };
  db::CandidateRecord origin;
  db::DocumentRecord document;
  engine::SimilarMatches search;
  std::vector<PageMatches> pages;
  // Counted differently by place: in the origin's document one for each covered occurrence, in
  // other documents one for each search hit, however many boxes that hit has.
  int64_t skipped_existing = 0;
  int64_t would_create = 0;
  bool ignore_case = false;
  bool whole_matter = false;
  // The other documents' pages a whole-Matter search could not read.
  int64_t other_pages_not_searched = 0;
  // Counts each other document with a hit, including one whose hits are all redacted already and
  // that gets no new box.
  int64_t other_documents_matched = 0;

  // The part of the answer that the preview and the real run share, so both report the same
  // numbers for the same plan. The callers add the rest: rectangles for the preview, the group and
  // the created boxes for the run. The search is full only if neither document set has unsearched
  // pages.
  SimilarOutcome result() const {
    SimilarOutcome out;
    out.origin_candidate_id = origin.candidate_id;
    out.origin_string = search.origin_string;
    out.ignore_case = ignore_case;
    out.refusal = search.refusal;
    out.pages_read_by_ocr = search.pages_read_by_ocr;
    out.pages_not_searched = search.pages_not_searched;
    out.fully_searched = search.fully_searched() && other_pages_not_searched == 0;
    out.truncated = search.truncated;
    out.skipped_existing = skipped_existing;
    out.would_create = would_create;
    out.reach = SimilarOutcome::Reach{whole_matter, other_documents_matched, other_pages_not_searched};
    return out;
  }
};

SimilarSelection::SimilarPlan SimilarSelection::plan_similar(MatterRepos& m, const std::string& job_id,
                                                             const std::string& document_id,
                                                             const std::string& origin_id, bool ignore_case,
                                                             bool whole_matter) {
  // Searches and counts without writing. When the search refuses, the plan is returned early with
  // no pages, so would_create stays 0 and callers need not tell the cases apart to avoid writing.
  SimilarPlan plan;
  plan.ignore_case = ignore_case;
  plan.whole_matter = whole_matter;
  plan.origin = load_candidate(m, origin_id);
  plan.document = m.require_document(document_id);
  // The origin's rectangle and page number are looked up in this document's file, so an origin
  // from another document would be read off the wrong page.
  if (plan.origin.document_id != document_id) {
    throw ValueError("Candidate " + origin_id + " is not in document " + document_id);
  }
  check_source(plan.document);
  const int64_t origin_page = plan.origin.bbox_page;
  int64_t dpi = 300;
  // The box's coordinates are pixels of the page as rendered, so the search needs the resolution
  // of that rendering; 300 is used when none is stored.
  if (auto page = m.pages.get(plan.origin.page_id); page && page->render_dpi.value_or(0) > 0) {
    dpi = *page->render_dpi;
  }
  engine::SimilarQuery query;
  query.pdf = plan.document.source_path;
  query.page_count = static_cast<int>(plan.document.page_count);
  query.origin_bbox = {plan.origin.bbox_x, plan.origin.bbox_y, plan.origin.bbox_w, plan.origin.bbox_h, origin_page};
  query.origin_page = static_cast<int>(origin_page);
  query.dpi = static_cast<int>(dpi);
  query.ignore_case = ignore_case;
  plan.search = adapter_.find_similar_occurrences(query);
  if (plan.search.refusal) return plan;

  // Grouped first so that the boxes of a page are loaded once and not for each occurrence on it.
  std::map<int64_t, std::vector<engine::Occurrence>> by_page;
  for (const engine::Occurrence& o : plan.search.occurrences) by_page[o.page_number].push_back(o);
  for (auto& [number, occurrences] : by_page) {
    std::optional<db::PageRecord> page = m.pages.get_by_number(document_id, number);
    if (!page) {
      // The occurrences of such a page are counted neither as skipped nor as new, because there is
      // no page to hold a box.
      log::warning("select_similar.page_missing", {{"document_id", document_id}, {"page_number", number}});
      continue;
    }
    std::vector<db::CandidateRecord> boxes = m.candidates.list_by_page(page->page_id);
    SimilarPlan::PageMatches entry{std::move(*page), {}};
    for (const engine::Occurrence& o : occurrences) {
      // Dismissed boxes do not cover, so text whose match was dismissed earlier can be proposed
      // again. For the rest, the box has to cover the set share of the occurrence.
      const bool covered = std::any_of(boxes.begin(), boxes.end(), [&](const db::CandidateRecord& b) {
        return b.status != "dismissed" && covers(b, o.bbox, engine::kOriginCoverFraction);
      });
      if (covered) {
        ++plan.skipped_existing;
      } else {
        entry.fresh.push_back(o);
      }
    }
    plan.would_create += static_cast<int64_t>(entry.fresh.size());
    if (!entry.fresh.empty()) plan.pages.push_back(std::move(entry));
  }
  // Without the origin's words there is nothing to look for in other documents, so a whole-Matter
  // request then ends with this document.
  if (!whole_matter || plan.search.origin_string.empty()) return plan;

  // The rest of the Matter, searched for the origin's words as the reader
  // sees them (edge punctuation aside; case too unless it is ignored).
  SearchQuery q;
  q.text = plan.search.origin_string;
  q.match_case = !ignore_case;
  // The origin's document was searched above; finding it again would count and create its matches
  // twice.
  q.except_document = document_id;
  const SearchResult found = search_.find(job_id, q);
  plan.other_pages_not_searched = static_cast<int64_t>(found.pages_not_searched.size());
  if (found.truncated) plan.search.truncated = true;
  std::map<std::pair<std::string, int64_t>, std::vector<engine::Occurrence>> elsewhere;
  std::set<std::string> documents;
  for (const SearchHit& h : found.hits) {
    documents.insert(h.document_id);
    // For other documents the search's own flag decides what to skip; the page's boxes are not
    // loaded and compared as they are above.
    if (h.already_redacted) {
      ++plan.skipped_existing;
      continue;
    }
    // A hit made of two rectangles becomes two occurrences and later two boxes. The key holds
    // document and page, because page numbers repeat from one document to the next.
    for (const engine::BBox& b : h.boxes) elsewhere[{h.document_id, h.page_number}].push_back({h.page_number, b});
  }
  plan.other_documents_matched = static_cast<int64_t>(documents.size());
  for (auto& [where, occurrences] : elsewhere) {
    std::optional<db::PageRecord> page = m.pages.get_by_number(where.first, where.second);
    if (!page) continue;
    plan.would_create += static_cast<int64_t>(occurrences.size());
    plan.pages.push_back({std::move(*page), std::move(occurrences)});
  }
  return plan;
}

SimilarOutcome SimilarSelection::preview_similar(const std::string& job_id, const std::string& document_id,
                                                 const std::string& origin_id, bool ignore_case, bool whole_matter) {
  const SimilarPlan plan =
      plan_similar(store_.matter(job_id), job_id, document_id, origin_id, ignore_case, whole_matter);
  SimilarOutcome result = plan.result();
  result.preview = true;
  std::vector<SimilarOutcome::Elsewhere> elsewhere;
  for (const SimilarPlan::PageMatches& p : plan.pages) {
    std::vector<engine::BBox> boxes;
    for (const engine::Occurrence& o : p.fresh) boxes.push_back(o.bbox);
    // occurrences_by_page is keyed by page number alone, so page 3 of another document would
    // overwrite page 3 of this one. Such pages go into a list that names the document.
    if (p.page.document_id != document_id) {
      elsewhere.push_back({p.page.document_id, p.page.page_number, std::move(boxes)});
      continue;
    }
    result.occurrences_by_page[p.page.page_number] = std::move(boxes);
  }
  // Left untouched for a single-document request, so that an empty list stands for a wider search
  // that found nothing.
  if (whole_matter) result.occurrences_elsewhere = std::move(elsewhere);
  return result;
}

// ---------------------------------------------------------------- propagating

SimilarOutcome SimilarSelection::select_similar(const std::string& job_id, const std::string& document_id,
                                                const std::string& origin_id, const SentGrounds& grounds,
                                                bool ignore_case, bool whole_matter) {
  // Refuses or plans first, then writes everything in one transaction: the group, the origin's
  // stamp and grounds, and each match with its audit row. Events follow the commit.
  MatterRepos& m = store_.matter(job_id);
  const db::DocumentRecord doc = writable_document(m, document_id);
  const db::CandidateRecord origin = load_candidate(m, origin_id);
  // The matches are born with the origin's verdict and grounds, so the grounds are checked against
  // the verdict the origin has now.
  check_grounds(grounds, verdict_of(origin.status));

  // An origin leads at most one live group at a time from here on. The refusal is returned as an
  // outcome and not thrown, before any search is made, and carries the string of the group in the
  // way.
  if (const std::optional<std::string> live_string = live_group_string(m, origin_id)) {
    log::info("select_similar.refused_live_group", {{"candidate_id", origin_id}});
    SimilarOutcome refused;
    refused.origin_candidate_id = origin_id;
    refused.origin_string = *live_string;
    refused.ignore_case = ignore_case;
    refused.refusal = "origin_leads_live_group";
    return refused;
  }

  const SimilarPlan plan = plan_similar(m, job_id, document_id, origin_id, ignore_case, whole_matter);
  // With no new box to make, no group is opened and nothing is stored, not even the grounds that
  // were sent.
  if (plan.search.refusal || plan.would_create == 0) return plan.result();

  const std::string origin_string = plan.search.origin_string;
  const std::string status = origin.status;
  // Just these two verdicts are handed down; a match of an origin in another status starts as
  // pending and waits for a decision.
  const std::string born = status == "accepted" || status == "rejected" ? status : "pending";
  std::vector<db::CandidateRecord> created;
  std::string group_id;
  {
    auto tx = m.transaction();
    // Extend the origin's own group for the same string, else open one.
    const std::optional<std::string> stamped = origin.propagation_group_id;
    // A group is extended when the origin still bears its stamp, leads it and covers the same
    // string. As a live group was refused above, that is a group whose matches have all been
    // dismissed.
    std::optional<db::GroupRecord> own = stamped ? m.propagation_groups.get(*stamped) : std::nullopt;
    if (own && is_origin_of(*own, origin_id) && own->origin_string == origin_string) {
      group_id = own->group_id;
    } else {
      db::NewPropagationGroup g;
      g.job_id = doc.job_id;
      g.origin_string = origin_string;
      g.origin_candidate_id = origin_id;
      g.ignore_case = ignore_case;
      group_id = m.propagation_groups.create(g).group_id;
    }
    // A resized origin moves to its new string's group; a match of someone
    // else's group stays theirs.
    if (!stamped || (own && is_origin_of(*own, origin_id) && *stamped != group_id)) {
      m.candidates.set_propagation_group(origin_id, group_id);
    }

    // The grounds each match will receive: the origin's own, unless new ones came with the
    // request.
    Grounds given = grounds_of(origin);
    if (grounds.sent()) {
      const Grounds sent = cleaned(grounds);
      // Grounds equal to those already held write no audit row. Where they differ, the row has the
      // same old and new status, since the verdict did not move.
      if (sent != given) {
        write_grounds(m, origin_id, sent);
        db::NewReviewAction a = box_action(doc, origin, "record_reason");
        a.old_status = a.new_status = status;
        m.reviews.create(a);
      }
      given = sent;
    }

    const engine::CandidateCategory category = engine::parse_category(origin.category);
    for (const SimilarPlan::PageMatches& p : plan.pages) {
      engine::PageCandidates batch;
      batch.page_number = p.page.page_number;
      for (const engine::Occurrence& o : p.fresh) {
        engine::Candidate c;
        c.bbox = o.bbox;
        c.bbox.page_number = batch.page_number;
        c.category = category;
        c.confidence = 1.0;
        c.method = engine::DetectorMethod::kManual;
        c.should_redact = true;
        c.status = engine::parse_status(born);
        // The label is the origin's string even where a search that ignores case found the match
        // in other capitals.
        c.label = origin_string;
        batch.candidates.push_back(std::move(c));
      }
      const std::string page_id = p.page.page_id;
      for (const std::string& id :
           m.candidates.create_batch(batch, p.page.document_id, page_id, "select_similar", group_id)) {
        // Written before the box is loaded, so that the loaded record carries its grounds into the
        // audit row and the event.
        if (!given.tags.empty() || given.reason) write_grounds(m, id, given);
        const db::CandidateRecord match = load_candidate(m, id);
        db::NewReviewAction a = box_action(doc, match, "add_candidate");
        a.provenance = db::PROPAGATION;
        // No old status is set, because the box did not exist before; its verdict was already
        // given to it on creation.
        a.new_status = born;
        m.reviews.create(a);
        created.push_back(match);
      }
      const db::PageRecord current = m.require_page(page_id);
      m.pages.update_candidate_count(page_id, current.candidate_count + static_cast<int64_t>(p.fresh.size()));
      // Comes after the page's new boxes and their count are written, so that the page is settled
      // with them in place.
      review_states::settle_page(m, page_id);
    }
    tx.commit();
  }

  TelemetryService& telemetry = telemetry_;
  SimilarOutcome result = plan.result();
  for (const db::CandidateRecord& c : created) {
    Json payload = with_group_source(decision_payload(c, "", born), group_id);
    payload["match_mode"] = "exact";
    payload["ignore_case"] = ignore_case;
    // The number created by this call; when an older group is extended, its earlier members are
    // not in it.
    payload["group_size"] = created.size();
    telemetry.emit("review.add_candidate", payload, ids_of(c, job_id));
    result.created_candidate_ids.push_back(c.candidate_id);
  }
  log::info("select_similar.propagated",
            {{"group_id", group_id}, {"origin_candidate_id", origin_id}, {"created", created.size()}});
  result.group_id = group_id;
  result.member_status = born;
  return result;
}

// ---------------------------------------------------------------- deleting an origin

SimilarSelection::OriginState SimilarSelection::origin_propagation_state(const std::string& job_id,
                                                                         const std::string& candidate_id) {
  // Tells how many matches an origin still has and how many a delete of all would take. Of 5
  // survivors with one accepted by the operator's own decision, 4 are removable; the same box back
  // in pending counts again. Ids are kept in sets, so a box is counted once across groups.
  MatterRepos& m = store_.matter(job_id);
  std::vector<std::string> group_ids;
  std::set<std::string> surviving, removable;
  for (const db::GroupRecord& group : m.propagation_groups.list_by_origin(candidate_id)) {
    group_ids.push_back(group.group_id);
    for (const db::CandidateRecord& c : surviving_members(m.candidates.list_by_group(group.group_id), group)) {
      const std::string id = c.candidate_id;
      surviving.insert(id);
      if (c.status == "pending" || !decided_marks(m, id).individually) removable.insert(id);
    }
  }
  return {std::move(group_ids), static_cast<int64_t>(surviving.size()), static_cast<int64_t>(removable.size())};
}

std::vector<std::string> SimilarSelection::dismiss_origin_with_matches(const std::string& job_id,
                                                                       const std::string& candidate_id) {
  MatterRepos& m = store_.matter(job_id);
  // Nothing is written on an excluded document: the origin's document is
  // checked before any of its groups is touched.
  if (auto origin = m.candidates.get(candidate_id)) writable_document(m, origin->document_id);
  std::vector<std::string> dismissed;
  GroupDecision delete_all = group_button_decision("dismiss");
  // An origin that was resized can lead several groups, one for each string, so all of them are
  // gone through and not just the newest.
  for (const db::GroupRecord& group : m.propagation_groups.list_by_origin(candidate_id)) {
    for (std::string& id : decide_group(m, job_id, group, delete_all)) dismissed.push_back(std::move(id));
  }
  // Read again after the groups were decided. If the origin is gone or dismissed by now, it gets
  // no second audit row, event or entry in the result.
  std::optional<db::CandidateRecord> origin = m.candidates.get(candidate_id);
  if (origin && origin->status != "dismissed") {
    const db::DocumentRecord doc = m.require_document(origin->document_id);
    const std::string page_id = origin->page_id;
    {
      auto tx = m.transaction();
      db::NewReviewAction a = box_action(doc, *origin, "remove_candidate");
      a.old_status = origin->status;
      a.new_status = "dismissed";
      m.reviews.create(a);
      m.candidates.update_status(candidate_id, "dismissed");
      // Follows the status update, because the count is taken from the stored statuses and must
      // leave this box out.
      m.pages.update_candidate_count(page_id, boxes_not_dismissed(m, page_id));
      review_states::settle_page(m, page_id);
      tx.commit();
    }
    // The record was loaded before the dismissal, so its status is still the old one the event has
    // to report.
    Json payload = decision_payload(*origin, origin->status, "dismissed");
    payload["source"] = "select_similar_origin_delete";
    telemetry_.emit("review.dismiss", payload, ids_of(*origin, job_id));
    dismissed.push_back(candidate_id);
  }
  log::info("select_similar.origin_deleted", {{"candidate_id", candidate_id}, {"dismissed", dismissed.size()}});
  return dismissed;
}

// ---------------------------------------------------------------- following

std::vector<std::string> SimilarSelection::propagate_from_origin(const std::string& job_id,
                                                                 const std::string& origin_id,
                                                                 const std::string& new_status,
                                                                 const std::string& action_type,
                                                                 const std::string& event, const SentGrounds& grounds) {
  // Carries a decision on an origin to its matches in two passes: first the verdict, group by
  // group, then the grounds if any were sent. Returns the ids of the boxes that changed in either
  // pass.
  MatterRepos& m = store_.matter(job_id);
  std::vector<std::string> changed;
  const GroupDecision follow{new_status, action_type, db::FOLLOW, event, false, true, grounds};
  for (const db::GroupRecord& group : m.propagation_groups.list_by_origin(origin_id)) {
    for (std::string& id : decide_group(m, job_id, group, follow)) changed.push_back(std::move(id));
  }
  // Reaches followers whose verdict stayed the same while their grounds differ. An id already
  // listed is not added again, as after_decision() reports the length of the list as the number of
  // followers moved.
  if (grounds.sent()) {
    for (std::string& id : grounds_to_followers(m, origin_id)) {
      if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(std::move(id));
    }
  }
  return changed;
}

std::vector<std::string> SimilarSelection::grounds_to_followers(MatterRepos& m, const std::string& origin_id) {
  std::optional<db::CandidateRecord> origin = m.candidates.get(origin_id);
  if (!origin) return {};
  // Taken from the stored origin and not from the request, so the origin's own grounds must be
  // written before this is called.
  const Grounds given = grounds_of(*origin);
  std::vector<std::string> changed;
  std::vector<std::string> pages;
  {
    auto tx = m.transaction();
    for (const db::GroupRecord& group : m.propagation_groups.list_by_origin(origin_id)) {
      for (const db::CandidateRecord& c : members_in_order(m, group.group_id)) {
        const std::string id = c.candidate_id;
        if (is_origin_of(group, id) || c.status == "dismissed") continue;
        // Skipping equal grounds makes a second run write nothing and keeps empty changes out of
        // the audit log. Boxes with an individual decision keep the grounds they were decided on.
        if (decided_marks(m, id).individually || grounds_of(c) == given) continue;
        write_grounds(m, id, given);
        const db::DocumentRecord doc = m.require_document(c.document_id);
        db::NewReviewAction a = box_action(doc, c, "record_reason");
        a.provenance = db::FOLLOW;
        a.old_status = a.new_status = c.status;
        m.reviews.create(a);
        changed.push_back(id);
        if (std::find(pages.begin(), pages.end(), c.page_id) == pages.end()) pages.push_back(c.page_id);
      }
    }
    // Each touched page is settled once, after the last write. The extra argument is passed where
    // grounds changed and no status did.
    for (const std::string& page_id : pages) review_states::settle_page(m, page_id, true);
    tx.commit();
  }
  if (!changed.empty()) {
    log::info("select_similar.origin_reason_followed",
              {{"origin_candidate_id", origin_id}, {"changed", changed.size()}});
  }
  return changed;
}

// Brings one match in line with its origin. With an accepted origin a rejected match is accepted;
// with a pending origin there is no verdict to take over, so the match keeps its status and
// receives the grounds alone.
void SimilarSelection::follow_origin(MatterRepos& m, const std::string& job_id, const std::string& match_id) {
  const db::CandidateRecord c = load_candidate(m, match_id);
  const std::optional<MatchOf> match = live_match(m, c);
  // Being set apart stops the following. An individual verdict does not, because this is the way
  // back to the origin after a reset or a request to follow again.
  if (!match || decided_marks(m, match_id).separately) return;
  const std::string origin_status = match->origin.status;
  // Whatever redacting status the origin has, the match receives accepted; rejected is passed on
  // as it is, and other statuses give no verdict.
  const std::optional<std::string> verdict = db::is_redacting_status(origin_status)
                                                 ? std::optional<std::string>("accepted")
                                             : origin_status == "rejected" ? std::optional<std::string>("rejected")
                                                                           : std::nullopt;
  const Grounds given = grounds_of(match->origin);
  const db::DocumentRecord doc = m.require_document(c.document_id);
  const std::string page_id = c.page_id;
  if (!verdict || c.status == *verdict) {
    // Verdict and grounds both agree already, so neither an audit row nor a transaction is needed.
    if (grounds_of(c) == given) return;
    auto tx = m.transaction();
    write_grounds(m, match_id, given);
    db::NewReviewAction a = box_action(doc, c, "record_reason");
    a.provenance = db::FOLLOW;
    a.old_status = a.new_status = c.status;
    m.reviews.create(a);
    review_states::settle_page(m, page_id, true);
    tx.commit();
    return;
  }
  const std::string action = *verdict == "accepted" ? "accept" : "reject";
  {
    auto tx = m.transaction();
    // Grounds, audit row, status, in the order the log is kept in. The record c stays as loaded,
    // which is why it can still supply the old status to the row here and to the event below.
    write_grounds(m, match_id, given);
    db::NewReviewAction a = box_action(doc, c, action);
    a.provenance = db::FOLLOW;
    a.old_status = c.status;
    a.new_status = *verdict;
    m.reviews.create(a);
    m.candidates.update_status(match_id, *verdict);
    review_states::settle_page(m, page_id);
    tx.commit();
  }
  telemetry_.emit("review." + action, with_group_source(decision_payload(c, c.status, *verdict), match->group.group_id),
                  ids_of(c, job_id));
}

int64_t SimilarSelection::after_decision(MatterRepos& m, const std::string& job_id, const db::CandidateRecord& box,
                                         db::BoxVerb verb, const SentGrounds& grounds) {
  // A dismissed origin does not take its matches along; removing them together is the work of
  // dismiss_origin_with_matches().
  if (verb == db::BoxVerb::kDismiss) return 0;
  const int v = static_cast<int>(verb);
  const std::string id = box.candidate_id;
  // A reset clears the origin's grounds; its followers' go with them, so
  // that a follower's grounds stay its origin's.
  const SentGrounds handed =
      verb == db::BoxVerb::kReset ? SentGrounds{std::vector<std::string>{}, std::nullopt} : grounds;
  // A box that leads no group has nobody to inform. For an origin the same verb is applied to its
  // followers, and their number is what the caller gets back.
  const std::vector<std::string> followed =
      m.propagation_groups.list_by_origin(id).empty()
          ? std::vector<std::string>{}
          : propagate_from_origin(job_id, id, new_status_of(v), action_type_of(v), event_of(v), handed);
  // The box that was reset may itself be a match, and then takes its origin's verdict again at
  // once. It is not included in the returned number.
  if (verb == db::BoxVerb::kReset) follow_origin(m, job_id, id);
  return static_cast<int64_t>(followed.size());
}

// ---------------------------------------------------------------- setting apart

SimilarSelection::MatchMarks SimilarSelection::decide_separately(const std::string& job_id,
                                                                 const std::string& candidate_id) {
  // The mark is an audit row and nothing else: the box's status and grounds stay, and
  // decided_marks() reads the mark back from the log. A box already set apart gets no second row.
  MatterRepos& m = store_.matter(job_id);
  const db::CandidateRecord c = load_candidate(m, candidate_id);
  if (!live_match(m, c)) throw ValueError("Only a Select similar match can be decided separately");
  const db::DocumentRecord doc = writable_document(m, c.document_id);
  if (!decided_marks(m, candidate_id).separately) {
    db::NewReviewAction a = box_action(doc, c, "decide_separately");
    a.old_status = a.new_status = c.status;
    m.reviews.create(a);
    log::info("select_similar.decided_separately", {{"candidate_id", candidate_id}});
  }
  return with_marks(m, candidate_id);
}

SimilarSelection::MatchMarks SimilarSelection::follow_origin_again(const std::string& job_id,
                                                                   const std::string& candidate_id) {
  MatterRepos& m = store_.matter(job_id);
  const db::CandidateRecord c = load_candidate(m, candidate_id);
  if (!live_match(m, c)) throw ValueError("Only a Select similar match can follow its origin");
  const db::DocumentRecord doc = writable_document(m, c.document_id);
  db::NewReviewAction a = box_action(doc, c, "follow_origin");
  a.old_status = a.new_status = c.status;
  m.reviews.create(a);
  // The order matters: follow_origin() returns at once while the box is marked as set apart, so
  // the row that ends the mark has to be in the log first.
  follow_origin(m, job_id, candidate_id);
  log::info("select_similar.follows_origin", {{"candidate_id", candidate_id}});
  return with_marks(m, candidate_id);
}

// ---------------------------------------------------------------- the origin lock

void SimilarSelection::hold_origin_to_its_string(MatterRepos& m, const db::CandidateRecord& box,
                                                 const BoxGeometry& to) {
  // Called with the rectangle an origin is about to get; throws if that would put it on other text
  // while it has matches. An origin without surviving matches returns early, and its original file
  // is not even opened.
  const std::string id = box.candidate_id;
  std::vector<db::GroupRecord> live;
  for (const db::GroupRecord& group : m.propagation_groups.list_by_origin(id)) {
    if (!surviving_members(m.candidates.list_by_group(group.group_id), group).empty()) live.push_back(group);
  }
  if (live.empty()) return;
  const db::DocumentRecord doc = m.require_document(box.document_id);
  check_source(doc);
  int64_t dpi = 300;
  if (auto page = m.pages.get(box.page_id); page && page->render_dpi.value_or(0) > 0) {
    dpi = *page->render_dpi;
  }
  const int64_t page_number = box.bbox_page;
  // Reads the words under the new rectangle and not under the stored one, at the resolution the
  // coordinates were made in.
  const std::optional<std::string> covered =
      adapter_.resolve_selection_string(doc.source_path, engine::BBox{to.x, to.y, to.width, to.height, page_number},
                                        static_cast<int>(page_number), static_cast<int>(dpi));
  // Where the words cannot be determined there is nothing to compare, so the change is let through
  // and logged.
  if (!covered) {
    log::info("select_similar.origin_lock_unverified", {{"candidate_id", id}});
    return;
  }
  for (const db::GroupRecord& group : live) {
    const std::string origin_string = group.origin_string;
    // Both sides go through label_of(), so differences it levels out do not lock the box. Each
    // live group is compared, and the first whose string differs ends the change.
    if (engine::label_of(*covered) == engine::label_of(origin_string)) continue;
    throw OriginLockedError("This box is the origin of a Select similar group for \u201c" + origin_string +
                                "\u201d. It can be resized to fit that text, but not moved onto different text while "
                                "the group has matches. Dismiss all of its matches to free it.",
                            origin_string);
  }
}

}  // namespace velloran::services
