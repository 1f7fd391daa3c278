/*
 * Turns the stored groups of a Matter into views with each member's present state, and acts on a
 * group from one reviewed member of it. Both acts take the same path: find the group, check its
 * kind, check the original with `reviewed_original`, check the copy or copies, then write.
 * Exclusion hands the checked copies to `ExclusionService`, whose `preview` supplies the
 * comparison and whose `exclude` does the writing. Applying takes its boxes from `plan_carry` and
 * writes them, their propagation groups and their audit rows in one transaction.
 */
#include "services/duplicate_service.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/log.h"
#include "db/box_status.h"
#include "db/statuses.h"
#include "engine/adapter.h"
#include "services/copy_matching.h"
#include "services/duplicate_finder.h"
#include "services/exclusion_service.h"
#include "services/matter_store.h"
#include "services/review_states.h"

namespace velloran::services {

namespace {

// Passed to `create_batch` for the boxes applied here, and compared with each candidate's
// `detector_version` before the next application. With a changed string, boxes applied earlier
// would no longer be recognised as a sign that the copy was already dealt with.
constexpr const char* kAppliedVersion = "applied_from_copy";

class DuplicateActionRefused : public Refusal {
 public:
  DuplicateActionRefused(std::string refusal, const std::string& message)
      : Refusal(message), refusal_(std::move(refusal)) {}
  Json detail() const override {
    return Json{{"reason", "duplicate_action_refused"}, {"refusal", refusal_}, {"message", what()}};
  }

 private:
  std::string refusal_;
};

std::string name_of(const db::DocumentRecord& doc) {
  const std::string n = doc.filename;
  return n.empty() ? "This document" : n;
}

bool is_reviewed(const db::DocumentRecord& doc) {
  const std::string s = doc.status;
  return s == "reviewed" || s == "redacted";
}

// An unknown group id raises `ValueError`, not a refusal. Moving out of the local optional spares
// a copy of the member list, since `*g` would not be moved by the return on its own.
db::DuplicateGroupRecord require_group(MatterRepos& m, const std::string& job_id, const std::string& group_id) {
  std::optional<db::DuplicateGroupRecord> g = m.duplicates.group(job_id, group_id);
  if (!g) throw ValueError("Duplicate group " + group_id + " not found");
  return std::move(*g);
}

bool in_group(const db::DuplicateGroupRecord& g, const std::string& document_id) {
  return std::any_of(g.members.begin(), g.members.end(),
                     [&](const db::DuplicateMemberRecord& d) { return d.document_id == document_id; });
}

// A reviewed, included member of the group: the document decisions come from.
db::DocumentRecord reviewed_original(MatterRepos& m, const db::DuplicateGroupRecord& g,
                                     const std::string& document_id) {
  if (!in_group(g, document_id)) {
    throw DuplicateActionRefused("not_in_group", "That document is not one of this group's documents.");
  }
  db::DocumentRecord doc = m.require_document(document_id);
  if (doc.excluded_at.has_value()) {
    throw DuplicateActionRefused("excluded", name_of(doc) +
                                                 " is excluded from this Matter, so it cannot stand for its copies. "
                                                 "Include it again, or choose another document of the group.");
  }
  if (!is_reviewed(doc)) {
    throw DuplicateActionRefused("unreviewed", name_of(doc) +
                                                   " has not been reviewed yet: complete every page of it first, so "
                                                   "that what is done to its copies follows decisions you made.");
  }
  return doc;
}

}  // namespace

// Can write as well as read: when documents lack a sketch it runs the finder first, and the groups
// are read after that pass. An exception from the finder reaches the caller, as `find` is used
// here and not `refresh`.
std::vector<DuplicateGroupView> DuplicateService::groups(const std::string& job_id) {
  const db::MatterRecord job = store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  // A Matter made before copies were looked for, or given documents since,
  // is looked through now (text layers only: quick, and done once); one
  // still being created or detected is looked through at the end of that.
  const std::string status = job.status;
  if (status != "indexing" && status != "detecting" && m.duplicates.unsketched_count(job_id) > 0)
    finder_.find(job_id, std::nullopt);
  // The document records give file name, exclusion and review state as they are now, while
  // resemblance and measure come from the stored group.
  std::map<std::string, db::DocumentRecord> docs;
  for (db::DocumentRecord& d : m.documents.list_by_job(job_id)) docs.emplace(d.document_id, std::move(d));
  std::vector<DuplicateGroupView> out;
  for (const db::DuplicateGroupRecord& g : m.duplicates.groups(job_id)) {
    DuplicateGroupView view{g.group_id, g.kind, {}};
    for (const db::DuplicateMemberRecord& member : g.members) {
      auto it = docs.find(member.document_id);
      if (it == docs.end()) continue;
      const db::DocumentRecord& d = it->second;
      view.documents.push_back({member.document_id, d.filename, member.resemblance, member.measure, member.contained,
                                d.excluded_at.has_value(), d.exclusion_duplicate_of, is_reviewed(d)});
    }
    // Counted after members without a listed document were passed over: a stored pair with one
    // document gone has 1 view left and is dropped. Excluded members still count, so a pair with
    // one copy excluded stays listed.
    if (view.documents.size() > 1) out.push_back(std::move(view));
  }
  return out;
}

std::vector<DuplicateGroupView> DuplicateService::find_again(const std::string& job_id) {
  store_.require_job(job_id);
  finder_.find(job_id, std::nullopt);
  return groups(job_id);
}

// Works in two passes: the first checks each member that is still included and collects its id,
// the second excludes what was collected. In an exact group of four with one copy already
// excluded, the kept document and that copy are skipped and two ids are collected.
ExcludedCopies DuplicateService::exclude_copies(const std::string& job_id, const std::string& group_id,
                                                const std::string& kept_document_id) {
  store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  const db::DuplicateGroupRecord g = require_group(m, job_id, group_id);
  if (g.kind != "exact") {
    throw DuplicateActionRefused("not_exact",
                                 "Only exact copies are excluded as copies in one step. Documents that "
                                 "only resemble each other each need their own review.");
  }
  const db::DocumentRecord kept = reviewed_original(m, g, kept_document_id);
  std::vector<std::string> copies;
  for (const db::DuplicateMemberRecord& member : g.members) {
    if (member.document_id == kept_document_id) continue;
    const db::DocumentRecord doc = m.require_document(member.document_id);
    if (doc.excluded_at.has_value()) continue;  // already decided
    // The exclusion's own copy check, before any write: one copy it would
    // refuse stops the whole act.
    const ExclusionPreview preview = exclusion_.preview(job_id, member.document_id, kept_document_id);
    const std::optional<CopyCheck>& check = preview.copy_check;
    // Two things can be absent: `preview` makes no check when the ids do not qualify for one, and
    // a check without a result means the comparison did not show a copy. The check's own message
    // is used when it refused, otherwise the general sentence.
    if (!check || !check->result) {
      throw DuplicateActionRefused("not_a_copy",
                                   check && check->refusal
                                       ? check->message
                                       : name_of(doc) + " cannot be shown to be a copy of " + name_of(kept) + ".");
    }
    // Identical files skip this test; only a match by text asks that each page of the copy has
    // been viewed.
    if (*check->result == "same_text" && !preview.unviewed_page_numbers.empty()) {
      const size_t n = preview.unviewed_page_numbers.size();
      throw DuplicateActionRefused(
          "pages_not_viewed", name_of(doc) + " has the same text as " + name_of(kept) + ", but " + std::to_string(n) +
                                  (n == 1 ? " page of it has" : " pages of it have") +
                                  " not been on screen yet, and text cannot show a stamp, a handwritten note or an "
                                  "annotation: look at every page of it first.");
    }
    copies.push_back(member.document_id);
  }
  if (copies.empty()) {
    throw DuplicateActionRefused("already_decided",
                                 "Every copy of " + name_of(kept) + " in this group is already excluded.");
  }
  ExclusionRequest request;
  // Has to equal the exclusion service's own reason string, which is compared as text; `exclude`
  // then makes the copy check again for itself.
  request.reason = "duplicate";
  request.duplicate_of = kept_document_id;
  for (const std::string& id : copies) exclusion_.exclude(job_id, id, request);
  log::info("duplicates.copies_excluded", {{"job_id", job_id}, {"group_id", group_id}, {"count", copies.size()}});
  return {group_id, kept_document_id, copies};
}

AppliedDecisions DuplicateService::apply_decisions(const std::string& job_id, const std::string& group_id,
                                                   const std::string& from_document_id,
                                                   const std::string& to_document_id) {
  store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  const db::DuplicateGroupRecord g = require_group(m, job_id, group_id);
  if (g.kind == "thread") {
    throw DuplicateActionRefused("not_copies",
                                 "The messages of a thread are not copies of one another: each is "
                                 "reviewed on its own.");
  }
  // Tested this early because a reviewed original given as its own copy would otherwise be refused
  // below as already decided, which hides the real mistake.
  if (from_document_id == to_document_id) {
    throw DuplicateActionRefused("same_document", "Choose another document of the group to apply the decisions to.");
  }
  const db::DocumentRecord from = reviewed_original(m, g, from_document_id);
  if (!in_group(g, to_document_id)) {
    throw DuplicateActionRefused("not_in_group", "That document is not one of this group's documents.");
  }
  const db::DocumentRecord to = m.require_document(to_document_id);
  if (to.excluded_at.has_value()) {
    throw DuplicateActionRefused("excluded", name_of(to) +
                                                 " is excluded from this Matter, so nothing is applied "
                                                 "to it. Include it again first.");
  }
  const std::vector<db::PageRecord> to_pages = m.pages.list_by_document(to_document_id);
  // One sign is enough to refuse the whole document: its status, a single page done, or a single
  // box from an earlier application. A ten-page copy with one page done is refused entirely, so
  // the new boxes never have to be merged with decisions.
  bool decided = is_reviewed(to);
  for (const db::PageRecord& p : to_pages) decided = decided || db::is_done(p.review_status);
  for (const db::CandidateRecord& c : m.candidates.list_by_document(to_document_id)) {
    decided = decided || c.detector_version == kAppliedVersion;
  }
  if (decided) {
    throw DuplicateActionRefused("already_decided",
                                 name_of(to) +
                                     " already has pages decided, or decisions applied to it: review it "
                                     "page by page instead, so that nothing decided there is overridden.");
  }

  // The plan speaks in page numbers, while candidates are stored by page id; this map joins the
  // two. `at` below throws for a number the copy lacks, before anything is committed.
  std::map<int64_t, db::PageRecord> copy_page_rows;
  for (const db::PageRecord& p : to_pages) copy_page_rows.emplace(p.page_number, p);
  const CarryPlan plan = plan_carry(m, adapter_, from, to);
  AppliedDecisions result{group_id, from_document_id, to_document_id, 0, {}, {}};
  {
    auto tx = m.transaction();
    std::set<std::string> touched;
    for (const CarriedRedaction& p : plan.carried) {
      const std::string origin_id = p.origin.candidate_id;
      // One propagation group for each carried redaction, not for each box: a redaction that
      // covers two boxes on the copy gives one group, two candidates and two audit rows.
      db::NewPropagationGroup ng;
      ng.job_id = job_id;
      ng.origin_string = p.label;
      ng.origin_candidate_id = origin_id;
      ng.scope = "matter";
      const std::string pgid = m.propagation_groups.create(ng).group_id;
      // An original box that already belongs to a group stays in it; the new group still names
      // that box through `origin_candidate_id`.
      if (!p.origin.propagation_group_id) m.candidates.set_propagation_group(origin_id, pgid);
      const db::PageRecord& page = copy_page_rows.at(p.page_number);
      engine::PageCandidates batch;
      batch.page_number = p.page_number;
      for (const engine::BBox& b : p.boxes) {
        // Entered as accepted at full confidence, not as a suggestion, because the decision was
        // already made on the original. Category and tags are taken from the original's box, label
        // and position from the plan.
        engine::Candidate c;
        c.bbox = b;
        c.category = engine::parse_category(p.origin.category);
        c.confidence = 1.0;
        c.method = engine::DetectorMethod::kManual;
        c.should_redact = true;
        c.status = engine::CandidateStatus::kAccepted;
        c.label = p.label;
        c.tags = p.origin.tags();
        batch.candidates.push_back(std::move(c));
      }
      const std::string page_id = page.page_id;
      for (const std::string& id : m.candidates.create_batch(batch, to_document_id, page_id, kAppliedVersion, pgid)) {
        db::NewReviewAction a;
        a.job_id = job_id;
        a.document_id = to_document_id;
        a.page_id = page_id;
        a.candidate_id = id;
        a.action_type = "add_candidate";
        a.provenance = db::PROPAGATION;
        a.new_status = "accepted";
        a.detail = Json{{"applied_from", from_document_id}, {"origin_candidate_id", origin_id}};
        m.reviews.create(a);
        result.created_candidate_ids.push_back(id);
      }
      touched.insert(page_id);
    }
    // Left until every box is in, so a page that received several redactions is recounted and
    // settled once. The count sums over the statuses: 2 accepted boxes and 3 in other states give
    // 5.
    for (const std::string& page_id : touched) {
      int64_t rows = 0;
      for (const auto& [status, n] : m.candidates.count_by_status(page_id)) rows += n;
      m.pages.update_candidate_count(page_id, rows);
      review_states::settle_page(m, page_id);
    }
    tx.commit();
  }
  result.boxes_applied = static_cast<int64_t>(result.created_candidate_ids.size());
  result.pages_for_review.assign(plan.pages_for_review.begin(), plan.pages_for_review.end());
  log::info("duplicates.decisions_applied", {{"job_id", job_id},
                                             {"from", from_document_id},
                                             {"to", to_document_id},
                                             {"boxes", result.boxes_applied},
                                             {"pages_for_review", result.pages_for_review.size()}});
  return result;
}

}  // namespace velloran::services
