/*
 * Turns an operator's decisions on boxes into stored state: the box's status and grounds, an audit
 * row, the page's candidate count and the page's settled status. The single-box verbs go through
 * decide and the whole-page ones through bulk, while resize, relabel, reasons and added boxes have
 * their own methods. Each write method loads its records first, makes its writes in one
 * transaction, and emits telemetry or logs success only after the commit, so a write that fails
 * leaves no event behind. Single decisions and recorded reasons are then handed to similar_, which
 * carries them to matching boxes. The review_detail helpers supply the shared checks, audit rows
 * and payloads.
 */
#include "services/review_service.h"
#include "services/similar_selection.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/errors.h"
#include "common/log.h"
#include "db/box_status.h"
#include "services/matter_store.h"
#include "services/repos.h"
#include "services/review_internal.h"
#include "services/review_states.h"
#include "services/telemetry_service.h"

namespace velloran::services {

namespace review_detail {

// Which statuses redact is asked of the box status rules, so that set is kept in one place. Of the
// rest, only "rejected" stands for a verdict; every other string, an unknown one included, gives
// none.
std::optional<Verdict> verdict_of(const std::string& status) {
  if (db::is_redacting_status(status)) return Verdict::kRedact;
  if (status == "rejected") return Verdict::kKeep;
  return std::nullopt;
}

db::CandidateRecord load_candidate(MatterRepos& m, const std::string& candidate_id) {
  auto row = m.candidates.get(candidate_id);
  if (!row) throw ValueError("Candidate " + candidate_id + " not found");
  return *row;
}

// The document of a box or page; refuses when the operator excluded it.
db::DocumentRecord writable_document(MatterRepos& m, const std::string& document_id) {
  std::optional<db::DocumentRecord> doc = m.require_document(document_id);
  if (doc->excluded_at.has_value()) {
    // The name opens the refusal's sentence, so a document without a filename still reads
    // properly: "This document is excluded from this Matter, ...".
    const std::string name = doc->filename.empty() ? "This document" : doc->filename;
    throw DocumentExcludedError(
        name + " is excluded from this Matter, so nothing on it is reviewed. Include it again to review it.",
        document_id);
  }
  return *doc;
}

// The test itself is contradicting_grounds; this turns its answer into one refusal. The raw tags
// travel with the exception beside the readable text. It writes nothing, so callers run it before
// they open their transaction.
void check_grounds(const SentGrounds& grounds, std::optional<Verdict> verdict) {
  if (!grounds.tags) return;  // only sent tags are checked
  std::vector<std::string> misfits = contradicting_grounds(*grounds.tags, verdict);
  if (misfits.empty()) return;
  std::string names;
  // The first label opens with a quote and later ones with a comma and a quote. Rejecting with
  // pii_personal, out_of_scope and false_positive gives: "Out of scope", "False positive" cannot
  // go with this decision.
  for (const std::string& t : misfits) names += (names.empty() ? "\"" : ", \"") + ground_label(t).value_or(t) + "\"";
  const std::string why = verdict == Verdict::kKeep ? "a reason to withhold cannot explain a box that is kept"
                                                    : "it contradicts the decision or the answer beside it";
  throw GroundsContradictError(
      names + " cannot go with this decision: " + why + ". Take it off, or change the decision.", misfits);
}

// The w/h spelling goes into the resize audit row and its telemetry, and resize_candidate reads
// the same four keys back to measure the change. Renaming a key here means changing it there too.
Json bbox_xywh(const db::CandidateRecord& c) {
  return Json{{"x", c.bbox_x}, {"y", c.bbox_y}, {"w", c.bbox_w}, {"h", c.bbox_h}};
}
// The width/height spelling is used by the decision and add_candidate events. Keep it apart from
// bbox_xywh, whose keys differ.
Json bbox_width_height(const db::CandidateRecord& c) {
  return Json{{"x", c.bbox_x}, {"y", c.bbox_y}, {"width", c.bbox_w}, {"height", c.bbox_h}};
}

// Both statuses are passed in rather than read from the record, because callers hand over the box
// as it stood before the change, when its own status is still the old one.
Json decision_payload(const db::CandidateRecord& c, const std::string& old_status, const std::string& new_status) {
  return Json{{"candidate_id", c.candidate_id},
              {"document_id", c.document_id},
              {"page_id", c.page_id},
              {"category", c.category},
              {"confidence", c.confidence},
              {"method", c.method},
              {"detector_version", c.detector_version},
              {"bbox", bbox_width_height(c)},
              {"old_status", old_status},
              {"new_status", new_status}};
}

telemetry::EventIds ids_of(const db::CandidateRecord& c, const std::string& job_id) {
  return {job_id, c.document_id, c.page_id, c.candidate_id};
}

// The Matter id comes from the document and the other ids from the box. Statuses, boxes and
// categories stay unset, so each caller fills in just what its action changed.
db::NewReviewAction box_action(const db::DocumentRecord& doc, const db::CandidateRecord& c, const std::string& type) {
  db::NewReviewAction a;
  a.job_id = doc.job_id;
  a.document_id = c.document_id;
  a.page_id = c.page_id;
  a.candidate_id = c.candidate_id;
  a.action_type = type;
  a.provenance = db::OPERATOR;
  return a;
}

// candidate_id is left unset, so the row names no box. A page sweep therefore writes one row for
// the page instead of one for each box.
db::NewReviewAction page_action(const db::DocumentRecord& doc, const std::string& page_id, const std::string& type) {
  db::NewReviewAction a;
  a.job_id = doc.job_id;
  a.document_id = doc.document_id;
  a.page_id = page_id;
  a.action_type = type;
  a.provenance = db::OPERATOR;
  return a;
}

// Rows must come in log order, since later rows override earlier ones. Accept, decide_separately,
// undo gives both marks: the undo clears only the decided flag and the separate one still holds.
// Accept, follow_origin, accept gives individually alone, because the last side row is
// follow_origin and the second accept sets the decided flag again. No rows give neither mark.
Decided decided_marks(const std::vector<db::ActionRecord>& rows) {
  bool separate = false, decided = false;
  std::optional<std::string> latest_side;
  for (const db::ActionRecord& r : rows) {
    const std::string& type = r.action_type;
    const std::optional<std::string>& provenance = r.provenance;
    // A row without a provenance counts as the operator's.
    const bool by_operator = !provenance || *provenance == db::OPERATOR;
    if (type == "decide_separately" || type == "follow_origin") latest_side = type;
    if (type == "decide_separately") {
      separate = true;
    } else if (type == "follow_origin") {
      separate = decided = false;
    } else if ((type == "accept" || type == "reject") && by_operator) {
      decided = true;
    } else if (type == "undo" && by_operator) {
      decided = false;
    }
  }
  return Decided{latest_side == std::string("decide_separately"), separate || decided};
}

Decided decided_marks(MatterRepos& m, const std::string& candidate_id) {
  return decided_marks(m.reviews.list_by_candidate(candidate_id));
}

std::vector<db::CandidateRecord> members_in_order(MatterRepos& m, const std::string& group_id) {
  std::vector<db::CandidateRecord> members = m.candidates.list_by_group(group_id);
  // The tuple compares page first, then y, then x, so a box at y 900 on page 1 comes before one at
  // y 10 on page 2. The sort is stable: members at the same spot keep the order the repository
  // gave them.
  std::stable_sort(members.begin(), members.end(), [](const db::CandidateRecord& a, const db::CandidateRecord& b) {
    return std::make_tuple(a.bbox_page, a.bbox_y, a.bbox_x) < std::make_tuple(b.bbox_page, b.bbox_y, b.bbox_x);
  });
  return members;
}

// Zero is refused as well as negative sizes; x and y are not checked. Callers run this first, so a
// bad size is refused before the Matter is even looked up.
void require_positive_size(const char* refusal, const BoxGeometry& box) {
  if (box.width > 0 && box.height > 0) return;
  throw ValueError(std::string(refusal) + ": width=" + std::to_string(box.width) +
                   " height=" + std::to_string(box.height) + " must be positive");
}

// Takes a copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The verb table's names are literals: their data is NUL-terminated.
const char* new_status_of(int verb) {
  // The index is cast straight to db::BoxVerb, so the service's Verb must keep the same order as
  // that enum. The literal arrays in decide and write_sweep are indexed by the same numbers.
  return db::status_name(db::rule_of(static_cast<db::BoxVerb>(verb)).leaves).data();
}
const char* event_of(int verb) { return db::rule_of(static_cast<db::BoxVerb>(verb)).event.data(); }
const char* action_type_of(int verb) { return db::rule_of(static_cast<db::BoxVerb>(verb)).action.data(); }

}  // namespace review_detail

using namespace review_detail;

// The answers to whose data a box holds. contradicting_grounds measures the other tags against the
// answer and never reports an answer itself as a misfit.
const std::vector<std::string>& WHOSE_VALUES() {
  static const std::vector<std::string> v = {"pii_third_party", "pii_personal", "not_personal_data"};
  return v;
}

// Reasons that only make sense for a withheld box: each of them is a misfit when the verdict is
// kKeep. "false_positive" is left out because it explains a kept box.
const std::vector<std::string>& WITHHOLDING_GROUNDS() {
  static const std::vector<std::string> v = {"corporate_proprietary", "not_requester_personal_data",
                                             "not_in_statutory_record", "out_of_scope"};
  return v;
}

// A tag without a label gives none, as the whose-data answers do, so callers need a fallback such
// as the raw tag.
std::optional<std::string> ground_label(const std::string& tag) {
  static const std::map<std::string, std::string> labels = {
      {"corporate_proprietary", "Commercially confidential"},
      {"not_requester_personal_data", "Not the requester's personal data"},
      {"not_in_statutory_record", "Not part of the statutory record"},
      {"out_of_scope", "Out of scope"},
      {"false_positive", "False positive"}};
  auto it = labels.find(tag);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

// A status name that is not recognised counts as not done.
bool is_done_page_status(const std::string& s) {
  const std::optional<db::PageStatus> page = db::page_status_named(s);
  return page && db::is_done(*page);
}

// Returns the tags that cannot stand, in the order sent; an empty result means they all fit. With
// kRedact, pii_personal beside not_requester_personal_data returns the latter. With no verdict, as
// on a pending box, only clashes between the tags themselves are found. Unknown tags always fit.
std::vector<std::string> contradicting_grounds(const std::vector<std::string>& tags, std::optional<Verdict> verdict) {
  const auto& whose = WHOSE_VALUES();
  const auto& withholding = WITHHOLDING_GROUNDS();
  auto is_whose = [&](const std::string& t) { return std::find(whose.begin(), whose.end(), t) != whose.end(); };
  // The first answer in the list is the one that counts. It is found before the main loop, so a
  // tag sent ahead of the answer is still checked against it.
  std::optional<std::string> answer;
  for (const std::string& t : tags) {
    if (is_whose(t)) {
      answer = t;
      break;
    }
  }
  std::vector<std::string> misfits;
  for (const std::string& t : tags) {
    if (is_whose(t)) continue;
    bool fits = true;
    // With no answer the comparison is false, so this tag alone is no contradiction.
    if (t == "not_requester_personal_data" && answer == "pii_personal") fits = false;
    if (t == "false_positive" && (answer || verdict == Verdict::kRedact)) fits = false;
    if (verdict == Verdict::kKeep && std::find(withholding.begin(), withholding.end(), t) != withholding.end()) {
      fits = false;
    }
    if (!fits) misfits.push_back(t);
  }
  return misfits;
}

// Must run inside the caller's open transaction: it neither commits nor emits. `before` is the box
// as loaded before any write, and the audit row, the event and the count change all rely on its
// old status and ids. Events are only appended, for the caller to emit once the commit has
// succeeded.
void ReviewService::write_decision(MatterRepos& m, const db::DocumentRecord& doc, const db::CandidateRecord& before,
                                   Verb verb, const SentGrounds& grounds, const std::string& job_id, Events& events) {
  const int v = static_cast<int>(verb);
  const std::string candidate_id = before.candidate_id;
  const std::string old_status = before.status;
  const std::string new_status = new_status_of(v);
  // A reset wipes tags and reason whatever was sent. The other verbs touch them only when grounds
  // were sent, so a plain accept keeps the stored ones. When they are sent, they replace the
  // stored tags as a whole: a reason sent without tags leaves the tag list empty.
  if (verb == Verb::kReset) {
    m.candidates.update_tags_and_reason(candidate_id, {}, std::nullopt);
  } else if (grounds.sent()) {
    m.candidates.update_tags_and_reason(candidate_id, grounds.tags.value_or(std::vector<std::string>{}),
                                        grounds.reason);
  }
  db::NewReviewAction a = box_action(doc, before, action_type_of(v));
  a.old_status = old_status;
  a.new_status = new_status;
  m.reviews.create(a);
  m.candidates.update_status(candidate_id, new_status);
  if (verb == Verb::kDismiss) {
    const db::PageRecord page = m.require_page(before.page_id);
    // The count covers boxes that are not dismissed, so a dismissal takes one off: 4 becomes 3.
    // The floor of 0 keeps a stored count that is already 0 from going negative.
    m.pages.update_candidate_count(page.page_id, std::max<int64_t>(0, page.candidate_count - 1));
  }
  // The same verdict again confirms the box and changes nothing: a done page stays done.
  review_states::settle_page(m, before.page_id, new_status == old_status);
  events.push_back({event_of(v), decision_payload(before, old_status, new_status), ids_of(before, job_id)});
}

// The one path of all four single-box verbs. The rule table answers first: a refused verb throws,
// one with nothing to do returns the box unchanged with no audit row, and only then are the
// document and the grounds checked. The returned count is how many matches the decision was
// carried to; it is none for a dismissal or when nothing was done.
BoxAfter ReviewService::decide(const std::string& job_id, const std::string& candidate_id, Verb verb,
                               const SentGrounds& grounds) {
  MatterRepos& m = store_.matter(job_id);
  const db::CandidateRecord before = load_candidate(m, candidate_id);
  const std::string old_status = before.status;
  // Indexed by verb in the order accept, reject, reset. Dismiss has no text here, so the rule
  // table must never answer kRefused for it.
  static const char* const kRefusals[] = {"Cannot accept a dismissed candidate", "Cannot reject a dismissed candidate",
                                          "Cannot reset a dismissed candidate"};
  const std::optional<db::BoxStatus> from = db::box_status_named(old_status);
  // A status the table does not know is treated as one the verb applies to.
  switch (from ? db::effect_of(static_cast<db::BoxVerb>(verb), *from) : db::VerbEffect::kApplies) {
    case db::VerbEffect::kRefused:
      throw ValueError(kRefusals[static_cast<int>(verb)]);
    case db::VerbEffect::kNothingToDo:
      return {before, std::nullopt};  // nothing to undo, nothing written
    case db::VerbEffect::kApplies:
      break;
  }

  const db::DocumentRecord doc = writable_document(m, before.document_id);
  if (verb == Verb::kAccept) check_grounds(grounds, Verdict::kRedact);
  if (verb == Verb::kReject) check_grounds(grounds, Verdict::kKeep);
  Events events;
  {
    auto tx = m.transaction();
    write_decision(m, doc, before, verb, grounds, job_id, events);
    tx.commit();
  }
  emit(events);
  log::info("review.decided",
            {{"candidate_id", candidate_id}, {"from", old_status}, {"to", new_status_of(static_cast<int>(verb))}});
  // Runs after the box's own transaction has committed, so an error here does not undo the
  // operator's decision. It gets `before`, since the stored row already carries the new status.
  const int64_t propagated = similar_.after_decision(m, job_id, before, verb, grounds);
  // Read again so the caller gets the box as stored after both the decision and the work on its
  // matches.
  const db::CandidateRecord after = load_candidate(m, candidate_id);
  return {after, verb == Verb::kDismiss ? std::nullopt : std::optional<int64_t>(propagated)};
}

BoxAfter ReviewService::accept_candidate(const std::string& job_id, const std::string& id, const SentGrounds& g) {
  return decide(job_id, id, Verb::kAccept, g);
}
BoxAfter ReviewService::reject_candidate(const std::string& job_id, const std::string& id, const SentGrounds& g) {
  return decide(job_id, id, Verb::kReject, g);
}
BoxAfter ReviewService::reset_candidate(const std::string& job_id, const std::string& id) {
  return decide(job_id, id, Verb::kReset, {});
}
BoxAfter ReviewService::dismiss_candidate(const std::string& job_id, const std::string& id, const SentGrounds& g) {
  return decide(job_id, id, Verb::kDismiss, g);
}

BoxAfter ReviewService::resize_candidate(const std::string& job_id, const std::string& candidate_id,
                                         const BoxGeometry& box) {
  require_positive_size("Resize rejected", box);
  MatterRepos& m = store_.matter(job_id);
  const db::CandidateRecord before = load_candidate(m, candidate_id);
  // Called while the old geometry is still stored, and before the transaction opens, so that an
  // error from it leaves the box as it was.
  similar_.hold_origin_to_its_string(m, before, box);
  const db::DocumentRecord doc = writable_document(m, before.document_id);
  const Json old_box = bbox_xywh(before);
  const Json new_box{{"x", box.x}, {"y", box.y}, {"w", box.width}, {"h", box.height}};
  {
    auto tx = m.transaction();
    db::NewReviewAction a = box_action(doc, before, "resize");
    // A resize leaves the status alone, so the row carries the same one on both sides; the change
    // itself is in the two boxes.
    a.old_status = a.new_status = before.status;
    a.old_bbox = old_box;
    a.new_bbox = new_box;
    m.reviews.create(a);
    m.candidates.update_bbox(candidate_id, box.x, box.y, box.width, box.height);
    review_states::settle_page(m, before.page_id);
    tx.commit();
  }
  // The largest change among the four numbers, not their sum. From x 100, y 200, w 50, h 20 to x
  // 90, y 200, w 65, h 20 the differences are 10, 0, 15 and 0, so the delta is 15.
  int64_t delta = 0;
  for (const char* k : {"x", "y", "w", "h"}) {
    delta = std::max(delta, std::abs(old_box[k].get<int64_t>() - new_box[k].get<int64_t>()));
  }
  const db::CandidateRecord after = load_candidate(m, candidate_id);
  telemetry_.emit("review.resize",
                  Json{{"candidate_id", candidate_id},
                       {"document_id", after.document_id},
                       {"page_id", after.page_id},
                       {"old_bbox", old_box},
                       {"new_bbox", new_box},
                       {"bbox_delta_px", delta}},
                  ids_of(after, job_id));
  log::info("review.resized", {{"candidate_id", candidate_id}, {"delta_px", delta}});
  return {after, std::nullopt};
}

BoxAfter ReviewService::relabel_candidate(const std::string& job_id, const std::string& candidate_id,
                                          const std::string& category) {
  MatterRepos& m = store_.matter(job_id);
  const db::CandidateRecord before = load_candidate(m, candidate_id);
  const db::DocumentRecord doc = writable_document(m, before.document_id);
  // Parsed only to validate: the string is stored as sent. Every parse error becomes the same
  // ValueError, thrown before anything is written.
  try {
    engine::parse_category(category);
  } catch (const std::exception&) {
    throw ValueError("Unknown category: " + category);
  }
  const std::string old_category = before.category;
  {
    auto tx = m.transaction();
    db::NewReviewAction a = box_action(doc, before, "relabel");
    a.old_category = old_category;
    a.new_category = category;
    m.reviews.create(a);
    m.candidates.update_category(candidate_id, category);
    // The flag is the one a repeated verdict passes: a new category does not reopen a page that is
    // already done.
    review_states::settle_page(m, before.page_id, true);
    tx.commit();
  }
  const db::CandidateRecord after = load_candidate(m, candidate_id);
  telemetry_.emit("review.relabel",
                  Json{{"candidate_id", candidate_id},
                       {"document_id", after.document_id},
                       {"page_id", after.page_id},
                       {"old_category", old_category},
                       {"new_category", category}},
                  ids_of(after, job_id));
  log::info("review.relabelled", {{"candidate_id", candidate_id}, {"from", old_category}, {"to", category}});
  return {after, std::nullopt};
}

// Sets a box's tags and reason without touching its status. What is sent replaces what is stored,
// so unsent tags clear the list. Blank tags are dropped and a blank reason counts as none, which
// lets blank and missing input compare equal. The returned count is the number of followers that
// took over the grounds.
BoxAfter ReviewService::record_reason(const std::string& job_id, const std::string& candidate_id,
                                      const SentGrounds& grounds) {
  std::vector<std::string> tags;
  for (const std::string& t : grounds.tags.value_or(std::vector<std::string>{})) {
    if (!t.empty()) tags.push_back(t);
  }
  const std::optional<std::string> reason = grounds.reason && !grounds.reason->empty() ? grounds.reason : std::nullopt;

  MatterRepos& m = store_.matter(job_id);
  const db::CandidateRecord before = load_candidate(m, candidate_id);
  const std::string status = before.status;
  if (status == "dismissed") throw ValueError("Cannot record a reason for a dismissed candidate");
  std::optional<std::string> held_reason = before.operator_reason;
  if (held_reason && held_reason->empty()) held_reason.reset();
  // Order does not matter but repeats do: {a, b} equals {b, a}, while {a, a} differs from {a}.
  // This comes before the follower and exclusion checks, so sending unchanged grounds is accepted
  // even where a change would be refused.
  if (sorted(before.tags()) == sorted(tags) && held_reason == reason) {
    return {before, 0};  // the same grounds: nothing to record
  }
  if (is_follower(m, before)) {
    throw FollowerGroundsError(
        "This match follows its origin, so its grounds and reason are the origin's \u2014 change them there. To give "
        "this match its own, decide it against its group first.");
  }
  const db::DocumentRecord doc = writable_document(m, before.document_id);
  // Checked against the verdict the box already has, since this call brings none. The cleaned tags
  // are passed, so they are always checked, even when none were sent.
  check_grounds(SentGrounds{tags, reason}, verdict_of(status));
  {
    auto tx = m.transaction();
    m.candidates.update_tags_and_reason(candidate_id, tags, reason);
    db::NewReviewAction a = box_action(doc, before, "record_reason");
    a.old_status = a.new_status = status;
    m.reviews.create(a);
    review_states::settle_page(m, before.page_id, true);
    tx.commit();
  }
  log::info("review.reason_recorded", {{"candidate_id", candidate_id}, {"tags", tags.size()}});
  // Follows the commit because it is given only the id and has to work from the stored grounds. An
  // error here leaves the box's own new grounds in place.
  const auto followed = similar_.grounds_to_followers(m, candidate_id);
  return {load_candidate(m, candidate_id), static_cast<int64_t>(followed.size())};
}

// Must run inside the caller's transaction, with the category and grounds already checked. It
// creates the box as accepted outright, at full confidence and by the manual method, because the
// operator drew it. The id is returned rather than the row, as the grounds are written after the
// row was created; callers load it again.
std::string ReviewService::write_added_box(MatterRepos& m, const db::DocumentRecord& doc, const db::PageRecord& page,
                                           const BoxGeometry& box, engine::CandidateCategory category,
                                           const std::string& label, const SentGrounds& grounds,
                                           const std::string& job_id, Events& events) {
  engine::Candidate c;
  c.category = category;
  c.bbox = {box.x, box.y, box.width, box.height, page.page_number};
  c.confidence = 1.0;
  c.method = engine::DetectorMethod::kManual;
  c.status = engine::CandidateStatus::kAccepted;
  c.should_redact = true;
  c.label = label;
  c.context = "";
  const std::string page_id = page.page_id;
  const db::CandidateRecord created = m.candidates.create(c, doc.document_id, page_id, "manual", std::string("redact"));
  const std::string candidate_id = created.candidate_id;
  if (grounds.sent()) {
    m.candidates.update_tags_and_reason(candidate_id, grounds.tags.value_or(std::vector<std::string>{}),
                                        grounds.reason);
  }
  db::NewReviewAction a = box_action(doc, created, "add_candidate");
  // Only the new status is set: the box did not exist before, so it has no old one.
  a.new_status = "accepted";
  m.reviews.create(a);
  // The count is read again here instead of taken from `page`, which may be older than earlier
  // writes in the same transaction. Two boxes added with the same `page` record on a page counting
  // 3 give 5, not 4.
  const db::PageRecord current = m.require_page(page_id);
  m.pages.update_candidate_count(page_id, current.candidate_count + 1);
  review_states::settle_page(m, page_id);
  events.push_back({"review.add_candidate",
                    Json{{"candidate_id", candidate_id},
                         {"document_id", created.document_id},
                         {"page_id", page_id},
                         {"category", created.category},
                         {"bbox", bbox_width_height(created)}},
                    ids_of(created, job_id)});
  return candidate_id;
}

BoxAfter ReviewService::add_candidate(const std::string& job_id, const std::string& page_id, const BoxGeometry& box,
                                      const std::string& category, const std::string& label,
                                      const SentGrounds& grounds) {
  require_positive_size("Box rejected", box);
  MatterRepos& m = store_.matter(job_id);
  const db::PageRecord page = m.require_page(page_id);
  const db::DocumentRecord doc = writable_document(m, page.document_id);
  engine::CandidateCategory parsed;
  try {
    parsed = engine::parse_category(category);
  } catch (const std::exception&) {
    throw ValueError("Unknown category: " + category);
  }
  check_grounds(grounds, Verdict::kRedact);
  Events events;
  std::string candidate_id;
  {
    auto tx = m.transaction();
    candidate_id = write_added_box(m, doc, page, box, parsed, label, grounds, job_id, events);
    tx.commit();
  }
  emit(events);
  log::info("review.candidate_added", {{"candidate_id", candidate_id}, {"page_id", page_id}});
  return {load_candidate(m, candidate_id), std::nullopt};
}

// Applies one verb to a whole page inside the caller's transaction and returns the boxes it acted
// on, as they were before. Accept, reject and dismiss take only pending boxes, so decisions
// already made survive. Reset takes every box that is not dismissed.
std::vector<db::CandidateRecord> ReviewService::write_sweep(MatterRepos& m, const db::DocumentRecord& doc,
                                                            const std::string& page_id, Verb verb,
                                                            const std::string& job_id, Events& events) {
  static const char* const kTypes[] = {"accept_all_page", "reject_all_page", "reset_page", "dismiss_all_page"};
  const int v = static_cast<int>(verb);
  std::vector<db::CandidateRecord> acted;
  for (db::CandidateRecord& c : m.candidates.list_by_page(page_id)) {
    // A copy, because the record may be moved into `acted` in the next statement.
    const std::string s = c.status;
    if (verb == Verb::kReset ? s != "dismissed" : s == "pending") acted.push_back(std::move(c));
  }
  m.reviews.create(page_action(doc, page_id, kTypes[v]));
  for (const db::CandidateRecord& c : acted) m.candidates.update_status(c.candidate_id, new_status_of(v));
  if (verb == Verb::kDismiss) {
    int64_t live = 0;
    // Counted afresh after the status updates instead of subtracting. On a page with 2 accepted, 1
    // rejected and 3 pending boxes, the sweep dismisses the 3 and the count becomes 3.
    for (const auto& [status, n] : m.candidates.count_by_status(page_id)) live += status == "dismissed" ? 0 : n;
    m.pages.update_candidate_count(page_id, live);
  }
  review_states::settle_page(m, page_id);
  for (const db::CandidateRecord& c : acted) {
    // A reset also selects boxes that were already pending; nothing changed for them, so they send
    // no event. `c` still holds the status from before the sweep, which is what the payload needs
    // as the old one.
    if (verb == Verb::kReset && c.status == "pending") continue;
    events.push_back({event_of(v), decision_payload(c, c.status, new_status_of(v)), ids_of(c, job_id)});
  }
  log::info("review.page_swept", {{"page_id", page_id}, {"action", kTypes[v]}, {"boxes", acted.size()}});
  return acted;
}

// The one path of the four page verbs. Unlike decide, it does not hand the boxes to similar_, so
// the sweep stays on its page. It returns every box of the page read after the commit, not only
// those acted on.
std::vector<db::CandidateRecord> ReviewService::bulk(const std::string& job_id, const std::string& page_id, Verb verb) {
  MatterRepos& m = store_.matter(job_id);
  const db::PageRecord page = m.require_page(page_id);
  const db::DocumentRecord doc = writable_document(m, page.document_id);
  Events events;
  {
    auto tx = m.transaction();
    write_sweep(m, doc, page_id, verb, job_id, events);
    tx.commit();
  }
  emit(events);
  return m.candidates.list_by_page(page_id);
}

std::vector<db::CandidateRecord> ReviewService::accept_all_page(const std::string& job_id, const std::string& page_id) {
  return bulk(job_id, page_id, Verb::kAccept);
}
std::vector<db::CandidateRecord> ReviewService::reject_all_page(const std::string& job_id, const std::string& page_id) {
  return bulk(job_id, page_id, Verb::kReject);
}
std::vector<db::CandidateRecord> ReviewService::dismiss_all_page(const std::string& job_id,
                                                                 const std::string& page_id) {
  return bulk(job_id, page_id, Verb::kDismiss);
}
std::vector<db::CandidateRecord> ReviewService::reset_page(const std::string& job_id, const std::string& page_id) {
  return bulk(job_id, page_id, Verb::kReset);
}

}  // namespace velloran::services
