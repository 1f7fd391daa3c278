// The operator's assertions that pages are done, the document sweep with its
// preview, covering pages with page-sized boxes, and the way back for a
// document a redaction run left failed.
//
// A page counts as reviewed only while an assertion covers its present
// content; nothing here asserts a page the operator never saw.
#include <algorithm>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/log.h"
#include "db/box_status.h"
#include "services/matter_store.h"
#include "services/repos.h"
#include "services/review_internal.h"
#include "services/review_service.h"
#include "services/review_states.h"

namespace velloran::services {

using namespace review_detail;

namespace {

// Box counts of one page, keyed by stored status. Pending and dismissed boxes are in the total but
// not in decided(): with 1 pending, 2 rejected and 3 dismissed the total is 6 and decided() is 2.
// The sweep, and the choice between completed and confirmed clear, rest on that difference.
struct StatusCounts {
  std::map<std::string, int64_t> by;
  int64_t total = 0;
  // A status the page has no box in is absent from the map and reads as 0; find() is used because
  // operator[] would insert the key and could not be called on a const object.
  int64_t of(const char* s) const {
    auto it = by.find(s);
    return it == by.end() ? 0 : it->second;
  }
  int64_t redacting() const { return db::redacting_count(by); }
  int64_t decided() const { return redacting() + of("rejected"); }
};

// Reads the counts from the database at each call and sums them once. The result is a snapshot, so
// a caller that writes boxes afterwards must call again to see them.
StatusCounts counts_of(MatterRepos& m, const std::string& page_id) {
  StatusCounts c;
  c.by = m.candidates.count_by_status(page_id);
  for (const auto& [status, n] : c.by) c.total += n;
  return c;
}

int page_number_of(const db::PageRecord& page) { return static_cast<int>(page.page_number); }

// The one authority for the sweep and its preview.
DocumentSweep plan_document_sweep(MatterRepos& m, const std::string& document_id) {
  // Writes nothing. A page that is not yet done lands in exactly one of blocked, unviewed,
  // changed_elsewhere or swept, and the first test that fits decides: a page with a pending box
  // that was also never viewed is reported as blocked alone.
  DocumentSweep plan;
  const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
  std::vector<std::string> ids;
  for (const db::PageRecord& p : pages) ids.push_back(p.page_id);
  // Asked once for all the document's pages, so the loop needs no further query for it.
  const std::set<std::string> changed = m.reviews.pages_changed_since_assertion(ids);
  for (const db::PageRecord& p : pages) {
    // A page already done appears in none of the lists, so sweeping the same document twice gives
    // it no second assertion.
    if (db::is_done(p.review_status)) continue;
    const std::string id = p.page_id;
    const StatusCounts counts = counts_of(m, id);
    if (counts.of("pending") > 0) {
      plan.blocked.push_back(page_number_of(p));
    } else if (!p.first_viewed_at) {
      plan.unviewed.push_back(page_number_of(p));
    } else if (changed.count(id)) {
      plan.changed_elsewhere.push_back(page_number_of(p));
    } else {
      // Boxes that were all dismissed leave nothing decided, so the page is asserted clear: two
      // dismissed boxes give a total of 2 and decided() of 0, hence confirmed_clear plus an entry
      // in dismissed_only. One accepted or rejected box is enough for completed, and a page
      // without boxes is confirmed clear and counted in no_detections.
      plan.swept.emplace_back(id, counts.decided() > 0 ? "completed" : "confirmed_clear");
      if (counts.total > 0 && counts.decided() == 0) plan.dismissed_only.push_back(page_number_of(p));
      if (counts.total == 0) ++plan.no_detections;
    }
  }
  return plan;
}

// Refuses covering when any of the pages holds a kept select-similar origin.
void refuse_kept_origins(MatterRepos& m, const std::vector<db::PageRecord>& pages) {
  // Goes through all the pages before throwing, so that the error carries each page and origin in
  // the way and not just the first. Callers run it before they open a transaction, which means a
  // refusal leaves nothing written.
  std::vector<int> numbers;
  std::vector<std::string> origins;
  for (const db::PageRecord& p : pages) {
    std::vector<std::string> kept = kept_origins(m, m.candidates.list_by_page(p.page_id));
    if (kept.empty()) continue;
    numbers.push_back(page_number_of(p));
    // One page can hold several kept origins, so this list can be longer than the page numbers and
    // the two must not be read side by side by index.
    origins.insert(origins.end(), kept.begin(), kept.end());
  }
  if (origins.empty()) return;
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string message = "Page " + std::to_string(numbers.front()) + " holds \"" + origins.front() +
                        "\", the origin of a Select similar group, which you kept. Covering the page would redact it "
                        "and carry Redact to its matches on other pages. Decide that box first: redact it with its "
                        "group, or leave this page as it is.";
  // A single page is already named in the message; the list is added from two pages on, so pages 2
  // and 5 end it with "Pages 2, 5 hold such boxes."
  if (numbers.size() > 1) {
    std::string list;
    for (int n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
    message += " Pages " + list + " hold such boxes.";
  }
  throw KeptOriginOnPageError(message, numbers, origins);
}

}  // namespace

// Both single-page assertions come through here. A pending box stops either; a redacting box stops
// the clear one as well, because a page with redactions is done but not clear. Rejected and
// dismissed boxes stop neither. The checks all come before the transaction.
db::PageRecord ReviewService::assert_page(const std::string& job_id, const std::string& page_id, bool clear) {
  MatterRepos& m = store_.matter(job_id);
  const db::PageRecord page = m.require_page(page_id);
  const db::DocumentRecord doc = writable_document(m, page.document_id);
  const StatusCounts counts = counts_of(m, page_id);
  const int64_t pending = counts.of("pending");
  if (!clear && pending > 0) {
    throw ValueError("Cannot complete page " + page_id + ": " + std::to_string(pending) + " candidates still pending");
  }
  if (clear && pending > 0) {
    throw ValueError("Cannot confirm page " + page_id + " clear: " + std::to_string(pending) +
                     " candidate(s) still pending");
  }
  if (clear && counts.redacting() > 0) {
    throw ValueError("Cannot confirm page " + page_id + " clear: " + std::to_string(counts.redacting()) +
                     " redaction(s) are marked on it — use Mark Page Done instead");
  }
  const db::PageStatus status = clear ? db::PageStatus::kConfirmedClear : db::PageStatus::kCompleted;
  {
    // The page's status, its audit row and the document's settled status are committed as one
    // unit, so the log does not claim an assertion the page lacks.
    auto tx = m.transaction();
    m.pages.update_review_status(page_id, status);
    db::NewReviewAction a = page_action(doc, page_id, clear ? "confirm_page_clear" : "complete_page");
    a.new_status = std::string(db::status_name(status));
    m.reviews.create(a);
    // Comes after the page's update, so that the document is settled with the new page status
    // already written.
    review_states::settle_document(m, doc.document_id);
    tx.commit();
  }
  // The counts were taken before the write and still serve here, because asserting a page changes
  // none of its boxes.
  Json payload{{"page_id", page_id}, {"document_id", doc.document_id}, {"candidate_count", counts.total}};
  if (clear) {
    payload["rejected_count"] = counts.of("rejected");
    payload["dismissed_count"] = counts.of("dismissed");
  } else {
    payload["accepted_count"] = counts.redacting();
    payload["rejected_count"] = counts.of("rejected");
  }
  // Sent after the commit, so an assertion that failed to be stored is not reported.
  emit({{clear ? "review.page_confirmed_clear" : "review.page_complete", payload,
         telemetry::EventIds{job_id, doc.document_id, page_id, std::nullopt}}});
  // Read again, since the row loaded at the top still holds the status from before the assertion.
  return m.require_page(page_id);
}

db::PageRecord ReviewService::complete_page(const std::string& job_id, const std::string& page_id) {
  return assert_page(job_id, page_id, false);
}

db::PageRecord ReviewService::confirm_page_clear(const std::string& job_id, const std::string& page_id) {
  return assert_page(job_id, page_id, true);
}

// Pages that cannot be swept do not make the call fail: they are left as they are and come back to
// the caller in the plan. Each swept page gets its own audit row, in one transaction with the
// rest.
DocumentCompleted ReviewService::complete_document(const std::string& job_id, const std::string& document_id) {
  MatterRepos& m = store_.matter(job_id);
  m.require_document(document_id);
  const db::DocumentRecord doc = writable_document(m, document_id);
  const DocumentSweep plan = plan_document_sweep(m, document_id);
  {
    auto tx = m.transaction();
    for (const auto& [page_id, status] : plan.swept) {
      m.pages.update_review_status(page_id, db::stored_page_status(status));
      db::NewReviewAction a = page_action(doc, page_id, "complete_document");
      a.new_status = status;
      m.reviews.create(a);
    }
    // Once after the loop is enough, as the document's status is settled from the pages after they
    // are all updated.
    review_states::settle_document(m, document_id);
    tx.commit();
  }
  log::info("document.complete_requested", {{"document_id", document_id}, {"pages_completed", plan.swept.size()}});
  return {document_id, m.require_document(document_id).status, plan};
}

// Runs the same planning function as the sweep itself, so what is shown beforehand and what is
// then done follow the same rules. The document only has to exist, because nothing is written.
DocumentSweep ReviewService::preview_complete_document(const std::string& job_id, const std::string& document_id) {
  MatterRepos& m = store_.matter(job_id);
  m.require_document(document_id);
  return plan_document_sweep(m, document_id);
}

// Expects the caller's open transaction and neither opens nor commits one. Pending boxes are
// accepted in one sweep, rejected ones are turned one by one because each keeps its own fitting
// tags, and a page-sized box is added unless one is there. Events are collected for the caller to
// send after its commit.
ReviewService::CoverResult ReviewService::cover_page(MatterRepos& m, const db::DocumentRecord& doc,
                                                     const db::PageRecord& page, const SentGrounds& grounds,
                                                     const std::string& job_id, Events& events) {
  // A missing size and a stored zero are treated alike: either would give a box without area that
  // covers nothing.
  const int64_t width = page.render_width_px.value_or(0);
  const int64_t height = page.render_height_px.value_or(0);
  if (width == 0 || height == 0) {
    throw ValueError("Page " + std::to_string(page_number_of(page)) + " has no rendered size to cover");
  }
  const std::string page_id = page.page_id;
  // Taken before any write. The loop over rejected boxes below therefore sees the statuses as the
  // operator left them, and a box the sweep has just accepted is not decided a second time.
  const std::vector<db::CandidateRecord> boxes = m.candidates.list_by_page(page_id);
  const std::optional<db::CandidateRecord> cover = covering_box(boxes, page);
  CoverResult result;
  result.pending_redacted =
      std::count_if(boxes.begin(), boxes.end(), [](const db::CandidateRecord& c) { return c.status == "pending"; });
  if (result.pending_redacted > 0) write_sweep(m, doc, page_id, Verb::kAccept, job_id, events);
  for (const db::CandidateRecord& c : boxes) {
    if (c.status != "rejected") continue;
    // The box's own answer stays; grounds that cannot explain a redaction go.
    const std::vector<std::string> held = c.tags();
    // With held tags A and B of which B contradicts a redaction, A is written back and the old
    // reason gives way to the fixed one for covered pages.
    const std::vector<std::string> misfits = contradicting_grounds(held, Verdict::kRedact);
    std::vector<std::string> kept;
    for (const std::string& t : held) {
      if (std::find(misfits.begin(), misfits.end(), t) == misfits.end()) kept.push_back(t);
    }
    // Loaded again by id, so that the decision is written over the row as it stands after the
    // sweep and the earlier turns of this loop, not over the snapshot.
    write_decision(m, doc, load_candidate(m, c.candidate_id), Verb::kAccept,
                   SentGrounds{kept, std::string(COVERED_REASON)}, job_id, events);
    ++result.kept_redacted;
  }
  if (cover) {
    result.candidate_id = cover->candidate_id;
  } else {
    // Starts at 0,0 with the full rendered size, which is just what covering_box() looks for:
    // covering the same page again finds this box and adds no second one. The grounds sent by the
    // operator go on this box; the boxes decided above do not receive them.
    result.candidate_id =
        write_added_box(m, doc, page, BoxGeometry{0, 0, width, height}, engine::parse_category(WHOLE_PAGE_CATEGORY),
                        MANUAL_LABEL, grounds, job_id, events);
    result.added = true;
  }
  return result;
}

// The refusals come first, in the order of grounds, page not viewed and kept origin, so each of
// them leaves the page untouched.
PageCovered ReviewService::redact_whole_page(const std::string& job_id, const std::string& page_id,
                                             const SentGrounds& grounds) {
  MatterRepos& m = store_.matter(job_id);
  const db::PageRecord page = m.require_page(page_id);
  const db::DocumentRecord doc = writable_document(m, page.document_id);
  check_grounds(grounds, Verdict::kRedact);
  if (!page.first_viewed_at) {
    const int n = page_number_of(page);
    throw PagesNotViewedError("Page " + std::to_string(n) +
                                  " has not been on screen yet. View it before covering it: nothing on a page can be "
                                  "withheld unseen.",
                              {n});
  }
  // Must come before cover_page(), which accepts rejected boxes without asking whether one of them
  // leads a group.
  refuse_kept_origins(m, {page});
  Events events;
  CoverResult r;
  {
    auto tx = m.transaction();
    r = cover_page(m, doc, page, grounds, job_id, events);
    tx.commit();
  }
  emit(events);
  return {page_id, r.candidate_id, r.added, r.pending_redacted, r.kept_redacted};
}

// All pages or none: a single unseen page or kept origin refuses the call, and the one commit
// follows the last page. If page 7 of 10 has no rendered size, cover_page() throws and the first
// six are not committed either.
EveryPageCovered ReviewService::redact_every_page(const std::string& job_id, const std::string& document_id,
                                                  const SentGrounds& grounds) {
  MatterRepos& m = store_.matter(job_id);
  const db::DocumentRecord doc = writable_document(m, document_id);
  check_grounds(grounds, Verdict::kRedact);
  const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
  std::vector<int> unseen;
  for (const db::PageRecord& p : pages) {
    if (!p.first_viewed_at) unseen.push_back(page_number_of(p));
  }
  if (!unseen.empty()) {
    const std::string lead = unseen.size() == 1 ? "1 page of this document has"
                                                : std::to_string(unseen.size()) + " pages of this document have";
    throw PagesNotViewedError(lead +
                                  " not been on screen yet. View every page before covering them all: nothing on "
                                  "a page can be withheld unseen.",
                              unseen);
  }
  refuse_kept_origins(m, pages);
  Events events;
  int64_t added = 0, already = 0, pending = 0, kept = 0;
  if (!pages.empty()) {
    auto tx = m.transaction();
    for (const db::PageRecord& p : pages) {
      const CoverResult r = cover_page(m, doc, p, grounds, job_id, events);
      // Each page adds 1 to exactly one of the two counters, so together they give the number of
      // pages: 5 pages with 2 already covered make 3 added and 2 already.
      added += r.added;
      already += !r.added;
      pending += r.pending_redacted;
      kept += r.kept_redacted;
    }
    tx.commit();
  }
  emit(events);
  log::info("document.redact_every_page", {{"document_id", document_id}, {"pages", pages.size()}});
  return {document_id, static_cast<int64_t>(pages.size()), added, already, pending, kept};
}

// Lists unviewed pages and kept origins where redact_every_page() would throw, so the operator can
// be told of all obstacles at once.
EveryPagePreview ReviewService::preview_redact_every_page(const std::string& job_id, const std::string& document_id) {
  MatterRepos& m = store_.matter(job_id);
  m.require_document(document_id);
  const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
  EveryPagePreview preview;
  preview.document_id = document_id;
  preview.pages = static_cast<int64_t>(pages.size());
  for (const db::PageRecord& p : pages) {
    if (!p.first_viewed_at) preview.unviewed_page_numbers.push_back(page_number_of(p));
    const std::vector<db::CandidateRecord> boxes = m.candidates.list_by_page(p.page_id);
    preview.already_covered += covering_box(boxes, p).has_value();
    const std::vector<std::string> page_origins = kept_origins(m, boxes);
    for (const std::string& o : page_origins) preview.kept_origins.push_back({page_number_of(p), o});
    int64_t rejected = 0;
    for (const db::CandidateRecord& c : boxes) {
      preview.pending_to_redact += c.status == "pending";
      rejected += c.status == "rejected";
    }
    // Kept origins are themselves rejected boxes, one entry for each, and they block the covering
    // instead of being turned by it. Three rejected boxes with one origin among them count as 2;
    // the difference cannot fall below zero.
    preview.kept_to_redact += rejected - static_cast<int64_t>(page_origins.size());
  }
  return preview;
}

// Runs nothing again: it takes the document out of failed and gives it the status its stored pages
// support. A document in another status is returned unchanged with false, so a repeated call does
// no harm.
ReviewService::DocumentRetry ReviewService::retry_failed_document(const std::string& job_id,
                                                                  const std::string& document_id) {
  MatterRepos& m = store_.matter(job_id);
  const db::DocumentRecord doc = m.require_document(document_id);
  if (doc.status != "failed") {
    return {document_id, doc.status, false};
  }
  const db::DocumentStatus next = review_states::by_stored_pages(m, document_id);
  const std::string status(db::status_name(next));
  m.documents.update_status(document_id, next);  // clears the error message and the failure phase
  // No transaction object is opened on this path, so the update is committed by hand.
  m.conn->commit();
  log::info("document.retry_failed", {{"document_id", document_id}, {"status", status}});
  return {document_id, status, true};
}

}  // namespace velloran::services
