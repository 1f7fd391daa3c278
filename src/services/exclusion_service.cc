/*
 * Excludes a document from a Matter for a stated reason, and includes it again, refusing where the
 * record does not bear the reason out. `preview` gathers the facts a caller needs to choose, and
 * `exclude` reads them afresh through the same helpers instead of relying on an earlier preview.
 * Refusals leave by `refuse`, which throws, so code after each check can take its condition as
 * met. Once the checks pass, one transaction writes the audit row and the exclusion together. The
 * redaction count is refreshed only after that commit and cannot undo it.
 */
#include "services/exclusion_service.h"

#include <algorithm>

#include "common/clock.h"
#include "common/errors.h"
#include "common/hash.h"
#include "common/log.h"
#include "common/text.h"
#include "db/document_repository.h"
#include "engine/adapter.h"
#include "ingestion/conversion.h"
#include "services/duplicate_finder.h"
#include "services/matter_store.h"
#include "services/redaction_service.h"
#include "services/repos.h"
#include "services/review_internal.h"

namespace velloran::services {

namespace {

// These strings are compared as text and recorded with the exclusion, so a renamed value would no
// longer match what other callers send, such as the "duplicate" set when copies are excluded as a
// group.
constexpr const char* kNotRequester = "not_requester_personal_data";
constexpr const char* kNotStatutory = "not_in_statutory_record";
constexpr const char* kDuplicate = "duplicate";
constexpr const char* kOther = "other";

bool is_named_test(const std::string& reason) { return reason == kNotRequester || reason == kNotStatutory; }

// Blank text becomes absent, so a note of only spaces does not satisfy "other" and a blank
// justification does not satisfy a suppressed note.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// "1 page of this document has" / "3 pages of this document have".
std::string pages_lead(size_t n) {
  return std::to_string(n) + " " + plural(n, "page", "pages") + " of this document " + plural(n, "has", "have");
}

std::vector<int> unviewed_pages(const std::vector<db::PageRecord>& pages) {
  std::vector<int> out;
  for (const db::PageRecord& p : pages) {
    if (!p.first_viewed_at) out.push_back(static_cast<int>(p.page_number));
  }
  return out;
}

// Excluded documents that name `document_id` as their kept copy, by file name then id.
std::vector<db::DocumentRecord> kept_for(MatterRepos& m, const db::DocumentRecord& doc) {
  std::vector<db::DocumentRecord> out;
  for (db::DocumentRecord& d : m.documents.list_by_job(doc.job_id)) {
    if (d.excluded_at.has_value() && d.exclusion_duplicate_of == doc.document_id) {
      out.push_back(std::move(d));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const db::DocumentRecord& a, const db::DocumentRecord& b) {
    return std::tie(a.filename, a.document_id) < std::tie(b.filename, b.document_id);
  });
  return out;
}

DocumentRef document_ref(const db::DocumentRecord& d) { return {d.document_id, d.filename}; }

std::string name_or(const db::DocumentRecord& d, const char* fallback) {
  const std::string name = d.filename;
  return name.empty() ? fallback : name;
}

// Refuses with an ExclusionRefusedError.
[[noreturn]] void refuse(const char* refusal, const std::string& message, std::vector<int> pages = {}) {
  log::info("document.exclusion_refused", {{"refusal", refusal}});
  throw ExclusionRefusedError(refusal, message, std::move(pages));
}

}  // namespace

const std::vector<std::string>& OPERATOR_EXCLUSION_REASONS() {
  static const std::vector<std::string> v = {kNotRequester, kNotStatutory, kDuplicate, kOther};
  return v;
}

// Gives the reason when the failure itself decides it. A failed redaction is named as such even if
// pages exist; any other failure with no phase or no pages counts as a failed conversion. A
// document that failed in detection but has pages gets no system reason, so the operator's own
// reasons apply to it.
std::optional<std::string> system_exclusion_reason(const db::DocumentRecord& doc, bool has_pages) {
  if (doc.status != "failed") return std::nullopt;
  const std::optional<std::string> phase = doc.failure_phase;
  if (phase == std::string("redaction")) return "redaction_failed";
  if (!phase || !has_pages) return "conversion_failed";
  return std::nullopt;
}

// A detection failure is looked at first and outranks the stamps. After that a single stamp is
// enough: a document with only `detected_signatures_at` set is "ran", though the other three are
// empty.
std::string detection_state(const db::DocumentRecord& doc) {
  if (doc.status == "failed" && doc.failure_phase == std::string("detection")) return "failed";
  for (const std::optional<std::string>* stamp :
       {&doc.detected_signatures_at, &doc.detected_pii_at, &doc.detected_credentials_at, &doc.detected_pro_pii_at}) {
    if (stamp->has_value()) return "ran";
  }
  return "not_run";
}

// Each path sets either a result or a refusal with its message, and `exclude` reads `refusal`
// without testing it on that ground. Digests are compared first, and both must exist, so identical
// files match even when no text can be read from them, while two missing digests prove nothing.
CopyCheck ExclusionService::copy_check(const db::DocumentRecord& doc, const db::DocumentRecord& kept) {
  CopyCheck check;
  const std::optional<std::string> a = source_digest(doc), b = source_digest(kept);
  if (a && b && *a == *b) {
    check.result = "identical_file";
    return check;
  }
  // Keeps two cases apart: no value means the text could not be read, an empty string means it was
  // read and there is none.
  auto text_of = [&](const db::DocumentRecord& d) -> std::optional<std::string> {
    std::optional<std::string> text = adapter_.document_text(d.source_path);
    if (!text) return std::nullopt;
    return ingestion::strip_conversion_stamps(*text);
  };
  const std::optional<std::string> mine = text_of(doc), theirs = text_of(kept);
  const std::string this_name = name_or(doc, "This document");
  if (!mine || !theirs) {
    const std::string unreadable = !mine ? name_or(doc, "one of them") : name_or(kept, "one of them");
    check.refusal = "copy_unreadable";
    check.message = "Velloran could not read " + unreadable +
                    " to compare the two, so it cannot show that one is a copy of the other. To exclude " + this_name +
                    " on another ground, choose it and say why.";
    return check;
  }
  // Without the test for empty text, two scans with no text layer would compare equal and pass as
  // copies.
  if (!mine->empty() && *mine == *theirs) {
    check.result = "same_text";
    return check;
  }
  // Page counts go into the message alone and play no part in the verdict. Where both texts are
  // non-empty at this point they must differ, since equal ones returned above.
  const int64_t n = doc.page_count, k = kept.page_count;
  const std::string why = !mine->empty() && !theirs->empty() ? "their text differs"
                          : mine->empty() && theirs->empty() ? "neither of them has any text"
                                                             : "one of them has no text";
  check.refusal = "not_a_copy";
  check.message = "These two documents are not copies of each other. " + this_name + " has " + std::to_string(n) + " " +
                  plural(static_cast<size_t>(n), "page", "pages") + " and " + name_or(kept, "the other") + " has " +
                  std::to_string(k) + "; " + why + ". To exclude " + this_name +
                  " on another ground, choose it and say why.";
  return check;
}

ExclusionPreview ExclusionService::preview(const std::string& job_id, const std::string& document_id,
                                           const std::optional<std::string>& duplicate_of) {
  MatterRepos& m = store_.matter(job_id);
  const db::DocumentRecord doc = m.require_document(document_id);
  const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
  ExclusionPreview out;
  out.document_id = document_id;
  out.filename = doc.filename;
  out.excluded = doc.excluded_at.has_value();
  out.system_reason = system_exclusion_reason(doc, !pages.empty());
  out.pages = static_cast<int64_t>(pages.size());
  out.unviewed_page_numbers = unviewed_pages(pages);
  out.detection = detection_state(doc);
  for (const db::DocumentRecord& d : m.documents.list_by_job(doc.job_id)) {
    if (d.document_id != document_id && !d.excluded_at) out.duplicate_choices.push_back(document_ref(d));
  }
  for (const db::DocumentRecord& d : kept_for(m, doc)) out.kept_for.push_back(document_ref(d));
  // A document compared with itself, an unknown id or one from another Matter leaves `copy_check`
  // empty, which callers must tell apart from a check that ran and refused.
  if (duplicate_of && *duplicate_of != document_id) {
    std::optional<db::DocumentRecord> other = m.documents.get(*duplicate_of);
    if (other && other->job_id == doc.job_id) out.copy_check = copy_check(doc, *other);
  }
  return out;
}

// The order of the checks settles which refusal is shown when several apply: the document's state
// first, then the reason, then the evidence for that reason, then the suppression of the note.
db::DocumentRecord ExclusionService::exclude(const std::string& job_id, const std::string& document_id,
                                             const ExclusionRequest& request) {
  MatterRepos& m = store_.matter(job_id);
  const db::DocumentRecord doc = m.require_document(document_id);
  if (doc.excluded_at.has_value()) {
    refuse("already_excluded", "This document is already excluded. Include it again to change why.");
  }
  // Excluding a document that others name as their kept copy would leave those copies with no
  // included document behind them.
  const std::vector<db::DocumentRecord> kept = kept_for(m, doc);
  if (!kept.empty()) {
    std::string names;
    for (size_t i = 0; i < kept.size() && i < 3; ++i) names += (i ? ", " : "") + kept[i].filename;
    if (kept.size() > 3) names += " and " + std::to_string(kept.size() - 3) + " more";
    const bool one = kept.size() == 1 && !kept[0].filename.empty();
    refuse("kept_copy", "This document is the copy kept for " + std::to_string(kept.size()) + " excluded " +
                            plural(kept.size(), "document", "documents") + " (" + names + "). Include " +
                            (one ? kept[0].filename : "them") + " again first; " + (one ? kept[0].filename : "they") +
                            " can then be excluded for another reason.");
  }
  const std::optional<std::string> note = trimmed(request.note);
  const std::optional<std::string> justification = trimmed(request.suppression_justification);
  const std::string& reason = request.reason;

  const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
  const std::vector<int> unviewed = unviewed_pages(pages);
  const std::optional<std::string> system = system_exclusion_reason(doc, !pages.empty());
  // A document with a system reason accepts that reason alone, and the caller must send exactly
  // it; the test against the operator's reasons is then skipped.
  if (system && reason != *system) {
    refuse("system_reason", std::string("A document that could not be ") +
                                (*system == "conversion_failed" ? "converted" : "redacted") +
                                " is excluded for that reason, which Velloran states; nothing is asserted about its "
                                "content.");
  }
  const auto& operator_reasons = OPERATOR_EXCLUSION_REASONS();
  if (!system && std::find(operator_reasons.begin(), operator_reasons.end(), reason) == operator_reasons.end()) {
    refuse("unknown_reason", "'" + reason + "' is not a reason a document can be excluded for.");
  }
  // A duplicate is left out here because its need for viewing depends on the copy check made
  // further down.
  if ((is_named_test(reason) || reason == kOther) && !unviewed.empty()) {
    refuse(
        "pages_not_viewed",
        pages_lead(unviewed.size()) + " not been on screen yet. Look at every page before saying what the document is.",
        unviewed);
  }
  // Only "not_run" is refused: detection that was tried and failed passes, and the evidence
  // records it as "failed".
  if (is_named_test(reason) && detection_state(doc) == "not_run") {
    refuse("detection_not_run",
           "Run detection on this document first. Saying that none of it is the requester's personal data, or that "
           "it is not part of the statutory record, is judged with the detectors' help as well as your own reading.");
  }
  if (reason == kOther && !note) refuse("note_required", "Say why in the note: \"other\" needs one.");

  std::optional<std::string> duplicate_of;
  std::optional<std::string> copy_result;
  if (reason == kDuplicate) {
    std::optional<db::DocumentRecord> other =
        request.duplicate_of ? m.documents.get(*request.duplicate_of) : std::nullopt;
    // The null test has to stay first, as the rest reads through `other`. Since `refuse` does not
    // return, `other` holds a value below.
    if (!other || other->job_id != doc.job_id || other->document_id == document_id || other->excluded_at.has_value()) {
      refuse("duplicate_of_invalid",
             "Name the document this one is a copy of \u2014 another document in this Matter that is not itself "
             "excluded.");
    }
    const CopyCheck check = copy_check(doc, *other);
    if (!check.result) refuse(check.refusal->c_str(), check.message);
    if (*check.result == "same_text" && !unviewed.empty()) {
      refuse("pages_not_viewed",
             pages_lead(unviewed.size()) + " not been on screen yet. It has the same text as " +
                 name_or(*other, "the other document") +
                 ", but text cannot show a stamp, a handwritten note or an annotation: look at every page before "
                 "excluding it as a copy.",
             unviewed);
    }
    duplicate_of = other->document_id;
    copy_result = check.result;
  }
  // The suppression flag counts only with a note. Without one it is dropped, no justification is
  // asked for, and any that was sent is recorded as null.
  const bool suppressed = note && request.note_suppressed;
  if (suppressed && !justification) {
    refuse("justification_required",
           "Say why the note is withheld from the requester: a suppressed note keeps its justification on the "
           "record.");
  }

  // Records what had been seen at the moment of exclusion: with 5 pages and 2 unviewed,
  // `pages_displayed` is 3. The unviewed pages are a subset of the pages, so the unsigned
  // subtraction cannot wrap.
  Json evidence{{"pages_displayed", pages.size() - unviewed.size()},
                {"pages_total", pages.size()},
                {"detection", detection_state(doc)}};
  if (copy_result) evidence["copy_check"] = *copy_result;
  const Json detail{{"reason", reason},
                    {"note_suppressed", suppressed},
                    {"suppression_justification", suppressed ? Json(*justification) : Json(nullptr)},
                    {"duplicate_of", duplicate_of ? Json(*duplicate_of) : Json(nullptr)},
                    {"evidence", std::move(evidence)}};
  {
    auto tx = m.transaction();
    // The action concerns the whole document, so the page id is cleared. Old and new status are
    // both the current one, so the row shows no change of status.
    db::NewReviewAction a = review_detail::page_action(doc, "", "exclude_document");
    a.page_id.reset();
    a.old_status = a.new_status = doc.status;
    a.reason = note;
    a.detail = detail;
    m.reviews.create(a);
    m.documents.set_exclusion(document_id, now_iso(), reason, note, suppressed, duplicate_of);
    tx.commit();
  }
  log::info("document.excluded", {{"document_id", document_id}, {"reason", reason}});
  refresh_redaction_count(job_id, document_id);
  return m.require_document(document_id);
}

// Lifts an exclusion whatever its reason, with no check of pages or detection. It can also free a
// kept copy: once no excluded document names it, `exclude` no longer refuses it as one.
db::DocumentRecord ExclusionService::include(const std::string& job_id, const std::string& document_id) {
  MatterRepos& m = store_.matter(job_id);
  const db::DocumentRecord doc = m.require_document(document_id);
  if (!doc.excluded_at) refuse("not_excluded", "This document is not excluded.");
  {
    auto tx = m.transaction();
    db::NewReviewAction a = review_detail::page_action(doc, "", "include_document");
    a.page_id.reset();
    a.old_status = a.new_status = doc.status;
    // The reason is taken from the record read before the clearing, so the audit row keeps what
    // the exclusion had been for.
    a.detail = Json{{"reason", json_or_null(doc.exclusion_reason)}};
    m.reviews.create(a);
    m.documents.clear_exclusion(document_id);
    tx.commit();
  }
  log::info("document.included_again", {{"document_id", document_id}});
  refresh_redaction_count(job_id, document_id);
  return m.require_document(document_id);
}

void ExclusionService::refresh_redaction_count(const std::string& job_id, const std::string& document_id) {
  // The exclusion or inclusion is already committed by now, so a failed refresh is logged and goes
  // no further; letting it out would report a completed change as failed.
  try {
    redaction_.refresh_redaction_count(job_id);
  } catch (const std::exception& e) {
    log::warning("document.exclusion_count_refresh_failed", {{"document_id", document_id}, {"error", e.what()}});
  }
}

}  // namespace velloran::services
