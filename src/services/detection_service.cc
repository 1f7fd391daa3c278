/*
 * Runs the detectors over a Matter's documents and stores what they propose as boxes. A press
 * marks the Matter as detecting; run_press then does the work and puts the statuses back if it
 * throws. Each document is read through the adapter, its detections are sifted against the stored
 * boxes, and the outcome is written in a transaction. A stamp of the detectors that ran lets later
 * runs leave them out. Names found in one document are followed into others, partly by a second,
 * names-only reading. Single pages and failed documents have their own entry points over the same
 * steps.
 */
#include "services/detection_service.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/adapter.h"
#include "engine/limits.h"
#include "engine_types/errors.h"
#include "ingestion/conversion.h"
#include "services/detection_dedup.h"
#include "services/duplicate_finder.h"
#include "services/job_service.h"
#include "services/matter_claims.h"
#include "services/matter_people.h"
#include "services/matter_store.h"
#include "services/matter_subject.h"
#include "services/repos.h"
#include "services/review_service.h"
#include "services/review_states.h"
#include "services/telemetry_service.h"
#include "services/work_progress.h"

namespace velloran::services {

namespace {

// The Matter was deleted while it was being detected: the run ends, quietly.
class MatterDeletedError : public Error {
 public:
  // Thrown from the reading callback and between documents once the store calls the Matter
  // retired. run_press catches it apart from other errors, so no status is written back for a
  // deleted Matter.
  MatterDeletedError() : Error("The Matter was deleted while it was being detected.") {}
};

// Pages too large for the pixel budget at the run's resolution are shown,
// read and redacted at a lower one; the document says so, once.
void note_pages_drawn_lower(MatterRepos& m, const db::DocumentRecord& doc,
                            const std::vector<engine::PageCandidates>& pages, int64_t dpi) {
  // Only the first 20 page numbers are spelled out and the rest are counted, so the warning stays
  // short however many pages it concerns.
  constexpr size_t kListed = 20;
  std::vector<int> lower;
  size_t more = 0;
  int lowest = static_cast<int>(dpi);
  for (const engine::PageCandidates& p : pages) {
    const int drawn = engine::drawn_dpi(p.page_width_px, p.page_height_px, static_cast<int>(dpi));
    // A result of zero or less is taken as no answer, and one equal to the run's dpi as a page
    // drawn in full; neither calls for a warning.
    if (drawn <= 0 || drawn >= dpi) continue;
    lowest = std::min(lowest, drawn);
    if (lower.size() < kListed) {
      lower.push_back(p.page_number);
    } else {
      ++more;
    }
  }
  if (lower.empty()) return;
  const bool one = lower.size() == 1;
  std::string list = listed_in_words(lower);
  // The joined list ends in " and " with its last number, which no longer reads well once a count
  // follows. With pages 1 to 20 listed and 5 more, the tail " and 20" is cut off and ", 20 and 5
  // more" is put in its place.
  if (more > 0)
    list = list.substr(0, list.rfind(" and ")) + ", " + std::to_string(lower.back()) + " and " + std::to_string(more) +
           " more";
  const ingestion::ConversionWarning note{
      (one ? "Page " : "Pages ") + list + (one ? " is" : " are") + " too large to draw at " + std::to_string(dpi) +
          " dpi: " + (one ? "it is" : "they are") + " shown, read and redacted at " + (one ? "" : "as little as ") +
          std::to_string(lowest) + " dpi, so small print may be hard to read.",
      "note"};
  std::vector<ingestion::ConversionWarning> warnings =
      ingestion::stored_warnings(doc.warnings().value_or(Json::array()));
  // A later run at the same dpi that finds the same pages builds the same text, so comparing
  // messages keeps the note from being stored twice. The warnings already stored are written back
  // along with the new one.
  for (const auto& w : warnings) {
    if (w.message == note.message) return;
  }
  warnings.push_back(note);
  Json stored = Json::array();
  for (const auto& w : warnings) stored.push_back(w.to_json());
  auto tx = m.transaction();
  m.documents.set_conversion_warnings(doc.document_id, stored);
  tx.commit();
}

// The detector's own kept guesses at a name ("listed given name") lying
// under the mentions a second reading found, which the operator never
// decided: in one reading the mention would have taken their place.
std::vector<std::string> guesses_under(MatterRepos& m, const std::string& page_id,
                                       const std::vector<db::CandidateRecord>& existing,
                                       const std::vector<engine::Candidate>& mentions) {
  // A review action of whatever type that names a candidate protects it: the id goes into
  // `decided`, and the test below passes over it.
  std::set<std::string> decided;
  for (const db::ActionRecord& a : m.reviews.list_by_page(page_id)) {
    if (auto id = a.candidate_id) decided.insert(*id);
  }
  std::set<std::string> out;
  for (const engine::Candidate& c : mentions) {
    // Only the first clashing box is looked at for each mention, and a mention that clashes with
    // nothing has no guess to remove.
    const std::optional<db::CandidateRecord> e = detection_clash(existing, c);
    if (!e) continue;
    const std::string id = e->candidate_id;
    // A box is removed only if all four hold: no recorded action, still "rejected", found by the
    // heuristic_pii method, and proposed by the name_prose pattern. Other boxes stay and are left
    // for sift_detections to deal with.
    if (decided.count(id) || e->status != "rejected" || e->method != "heuristic_pii" ||
        e->detection_pattern_id.value_or("") != "name_prose") {
      continue;
    }
    out.insert(id);
  }
  // Several mentions can lie under the same guess; the set hands each id over once.
  return {out.begin(), out.end()};
}

// The people the Matter's stored boxes name with strong evidence, in the
// documents not in `leaving_out` (those a run reads itself), each once,
// with the first document and page naming them.
std::vector<engine::NamedPerson> stored_people(MatterRepos& m, const std::string& job_id,
                                               const std::set<std::string>& leaving_out) {
  std::map<std::string, std::string> filenames;
  for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) filenames[d.document_id] = d.filename;
  std::vector<engine::NamedPerson> out;
  std::set<std::string> seen;
  for (const db::NamedInDocument& n : m.candidates.people_named(job_id)) {
    // The exclusion is tested before the name is marked as seen, so a person named first in a
    // left-out document can still be taken from a later one. The insert then keeps the first
    // remaining row for each name, in the order people_named gives them.
    if (leaving_out.count(n.document_id) || !seen.insert(n.person).second) continue;
    engine::NamedPerson p;
    p.words = split_blanks(n.person);
    if (p.words.size() < 2) continue;  // a given name or a surname alone is not followed
    p.page = n.page;
    p.document = filenames[n.document_id];
    out.push_back(std::move(p));
  }
  return out;
}

// Who a run knows before it reads a document: the data subject's names
// (recorded by the operator, so named nowhere in particular: page 0), then
// the people the Matter's stored boxes name outside `leaving_out`.
std::vector<engine::NamedPerson> people_known(MatterRepos& m, const db::MatterRecord& job,
                                              const std::set<std::string>& leaving_out) {
  std::vector<engine::NamedPerson> out;
  if (const std::optional<engine::DataSubject> subject = stored_subject(job)) {
    const engine::SubjectMatcher matcher(*subject);
    for (const std::vector<std::string>& words : matcher.name_forms()) {
      out.push_back(engine::NamedPerson{words, 0, ""});
    }
  }
  for (engine::NamedPerson& p : stored_people(m, job.job_id, leaving_out)) out.push_back(std::move(p));
  return out;
}

using Clock = std::chrono::steady_clock;

// The order matters: remember_choice pairs these keys by index with its array of choices.
// recovery_policy takes a choice as recorded only when the stored policy holds all three.
constexpr const char* kDetectorKeys[] = {"detect_signatures", "detect_pii", "detect_credentials"};

// Measured on the steady clock, so a change of the system time during a run cannot distort a
// duration.
int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Lists of addresses and prefixes compare lower-cased; numbers and secrets keep their case.
Json normalised_lists(Json object) {
  // Keys that are missing or hold no array are left as they are. In the lists that are handled,
  // entries that are not strings, or are blank after trimming, are dropped: a role_prefixes of ["
  // Info@ ", 7, ""] becomes ["info@"].
  for (const char* key : {"role_prefixes", "email_domain_allowlist", "email_address_allowlist", "phone_allowlist",
                          "credential_allowlist"}) {
    if (!object.contains(key) || !object[key].is_array()) continue;
    const bool lower = std::string(key) != "phone_allowlist" && std::string(key) != "credential_allowlist";
    Json kept = Json::array();
    for (const Json& v : object[key]) {
      if (!v.is_string()) continue;
      std::string t(trim(v.get<std::string>()));
      if (lower) t = to_lower_ascii(t);
      if (!t.empty()) kept.push_back(t);
    }
    object[key] = kept;
  }
  return object;
}

// Takes out the detectors already stamped on the document, so that pressing Detect again runs only
// what is new. A document stamped for personal data and asked for personal data and signatures
// runs signatures alone. A detector the policy left off is not switched on.
engine::DetectionPolicy masked(const engine::DetectionPolicy& policy, const db::DocumentRecord& doc) {
  engine::DetectionPolicy p = policy;
  p.detect_signatures = p.detect_signatures && !doc.detected_signatures_at;
  p.detect_pii = p.detect_pii && !doc.detected_pii_at;
  p.detect_credentials = p.detect_credentials && !doc.detected_credentials_at;
  return p;
}

// False after masking means the document has nothing left to run: run_detection passes over it,
// while detect_single_document refuses the request.
bool any_detector(const engine::DetectionPolicy& p) {
  return p.detect_signatures || p.detect_pii || p.detect_credentials;
}

// redetect_page puts these names into the reason it records, and retry_failed_detection returns
// them to its caller, where an empty list means that no detector was run.
std::vector<std::string> detector_names(const engine::DetectionPolicy& p) {
  std::vector<std::string> names;
  if (p.detect_signatures) names.push_back("signatures");
  if (p.detect_pii) names.push_back("pii");
  if (p.detect_credentials) names.push_back("credentials");
  return names;
}

// A document of another Matter gets the same error as an unknown id, so that one Matter's
// documents cannot be acted on through another's id.
db::DocumentRecord document_of_job(MatterRepos& m, const std::string& job_id, const std::string& document_id) {
  auto doc = m.documents.get(document_id);
  if (!doc || doc->job_id != job_id) throw ValueError("Document " + document_id + " not in job " + job_id);
  return *doc;
}

}  // namespace

std::string detector_version(const engine::DetectionPolicy& p) {
  std::vector<std::string> parts;
  if (p.detect_signatures) {
    char threshold[32];
    std::snprintf(threshold, sizeof threshold, "%.2f", p.signature_threshold);
    parts.push_back(std::string("sig_onnx_1.0@t") + threshold);
  }
  if (p.detect_pii) parts.push_back("pii_1.0");
  if (p.detect_credentials) parts.push_back("credential_1.0");
  if (parts.empty()) return "engine_v1.0";
  std::string out;
  for (const std::string& s : parts) out += (out.empty() ? "" : "+") + s;
  return out;
}

// Builds the policy from the Matter's stored JSON and does not fail on a bad one: if it is no
// object, or cannot be parsed as a policy, a warning is logged and the default policy is used, so
// detection can still run. The Matter's own addresses and the four switches at the end are applied
// after that, so they hold in both cases.
engine::DetectionPolicy DetectionService::policy_from_job(const db::MatterRecord& job) {
  engine::DetectionPolicy policy;
  std::optional<Json> stored = job.policy_object();
  try {
    if (!stored) throw ValueError("the stored policy is not a JSON object");
    policy = engine::DetectionPolicy::from_json(normalised_lists(*stored));
  } catch (const std::exception& e) {
    const std::string text = job.detection_policy.value_or("null");
    // The text is decoded before it is cut to 100 characters and encoded again afterwards, so the
    // cut cannot fall inside a multi-byte character.
    log::warning("detection.policy_parse_failed",
                 {{"error", e.what()}, {"stored", utf8_encode(utf8_decode(text).substr(0, 100))}});
    policy = engine::DetectionPolicy{};
  }
  // The Matter's own people: their addresses are proposed but kept.
  std::set<std::string> own = policy.email_address_allowlist.value_or(std::set<std::string>{});
  // Trimmed and lower-cased in the same way as the stored allowlist, so that an address written
  // differently in the two places ends up as one entry of the set.
  for (const std::vector<std::string>& list : {job.subject_emails(), job.requester_emails()}) {
    for (const std::string& v : list) {
      std::string address = to_lower_ascii(trim(v));
      if (!address.empty()) own.insert(address);
    }
  }
  // With nobody to add, an absent allowlist stays absent instead of turning into an empty one.
  if (!own.empty()) policy.email_address_allowlist = own;
  // Set after parsing, so a stored false for one of these four has no effect.
  policy.detect_dob = policy.detect_postcode = policy.detect_person_name = policy.detect_address = true;
  return policy;
}

// Lays the press's choices over the stored policy. A detector the press says nothing about keeps
// its stored setting, which is why each choice is optional: unset and false mean different things
// here.
engine::DetectionPolicy DetectionService::policy_for_press(const std::string& job_id, const DetectorChoice& choice) {
  engine::DetectionPolicy p = policy_from_job(store_.require_job(job_id));
  if (choice.signatures) p.detect_signatures = *choice.signatures;
  if (choice.pii) p.detect_pii = *choice.pii;
  if (choice.credentials) p.detect_credentials = *choice.credentials;
  return p;
}

// Gives the policy for retrying a failed document, where no press says which detectors to run. The
// stored choice counts only as a whole: one missing key, or a stored policy that is no object,
// brings in the defaults for all three detectors. The rest of the policy still comes from
// policy_from_job.
engine::DetectionPolicy DetectionService::recovery_policy(const db::MatterRecord& job) {
  engine::DetectionPolicy p = policy_from_job(job);
  std::optional<Json> stored = job.policy_object();
  bool recorded = stored.has_value();
  // `stored` is dereferenced only while `recorded` holds, so the short-circuit protects against an
  // empty optional.
  for (const char* key : kDetectorKeys) recorded = recorded && stored->contains(key);
  if (!recorded) {  // no Detect press was ever recorded: the menu's defaults
    p.detect_signatures = false;
    p.detect_pii = true;
    p.detect_credentials = true;
  }
  return p;
}

// Writes a press's three detector switches into the Matter's stored policy, where recovery_policy
// and later runs without a given policy find them. The other stored keys are kept. A Matter whose
// row is gone is passed over without an error.
void DetectionService::remember_choice(const std::string& job_id, const engine::DetectionPolicy& policy) {
  auto row = store_.jobs().get(job_id);
  if (!row) return;
  std::optional<Json> stored = row->policy_object();
  if (!stored) return;  // unreadable: never overwritten
  const bool choices[] = {policy.detect_signatures, policy.detect_pii, policy.detect_credentials};
  bool same = true;
  for (int i = 0; i < 3; ++i) {
    // An absent key counts as different whatever the new value is, so a first press is recorded
    // even if it chooses the defaults. When all three already match, no write is made.
    same = same && stored->contains(kDetectorKeys[i]) && (*stored)[kDetectorKeys[i]] == Json(choices[i]);
  }
  if (same) return;
  for (int i = 0; i < 3; ++i) (*stored)[kDetectorKeys[i]] = choices[i];
  store_.jobs().update_detection_policy_json(job_id, *stored);
}

// Records on the document which detectors finished; masked reads this on the next run. It must
// come after a successful write of the boxes, since stamping a failed reading would make later
// runs leave it out. The last two flags follow the personal-data detector, the fifth only when
// identifiers were on as well.
void DetectionService::stamp(MatterRepos& m, const std::string& document_id, const engine::DetectionPolicy& ran) {
  m.documents.mark_detected(document_id, {ran.detect_signatures, ran.detect_pii, ran.detect_credentials, ran.detect_pii,
                                          ran.detect_pii && ran.detect_identifiers});
}

// Builds the telemetry payload for a finished document. The count and the duration come from the
// caller, but versions and confidences are taken over the document's stored boxes, not just the
// new ones. Two boxes at 0.6 and 0.9 give a minimum of 0.6, a maximum of 0.9 and a mean of 0.75.
Json DetectionService::document_event(MatterRepos& m, const std::string& document_id, int64_t inserted, int64_t ms) {
  Json versions = Json::object();
  double lo = 0, hi = 0, sum = 0;
  size_t n = 0;
  for (const db::CandidateRecord& c : m.candidates.list_by_document(document_id)) {
    const std::string method = c.method;
    const std::string version = c.detector_version;
    // The first non-empty version met for a method is kept; later rows of that method with another
    // version do not replace it.
    if (!versions.contains(method) && !version.empty()) versions[method] = version;
    const double conf = c.confidence;
    // The first row sets both bounds. Comparing it with the initial 0 would leave the minimum
    // stuck there.
    lo = n ? std::min(lo, conf) : conf;
    hi = n ? std::max(hi, conf) : conf;
    sum += conf;
    ++n;
  }
  Json payload{
      {"document_id", document_id}, {"candidates", inserted}, {"duration_ms", ms}, {"detector_versions", versions}};
  // Without boxes the confidence keys are left out, which also avoids a division by zero.
  if (n) {
    payload["confidence_min"] = lo;
    payload["confidence_max"] = hi;
    payload["confidence_mean"] = sum / static_cast<double>(n);
  }
  return payload;
}

// Counts the Matter's boxes afresh instead of adding to the old total, so boxes removed along the
// way cause no drift. run_detection and detect_single_document call it in one registry transaction
// with the final status.
void DetectionService::set_candidate_total(MatterRepos& m, const std::string& job_id) {
  store_.jobs().update_counts(job_id, {.candidate_count = m.candidates.count_by_job(job_id)});
}

// Reads and writes one document but leaves its status and stamp to the caller. When `people` asks
// for mentions only, the write counts as a second reading, which may take the place of undecided
// name guesses. Returns the number of boxes inserted.
int64_t DetectionService::detect_document(const std::string& job_id, const std::string& document_id,
                                          const engine::DetectionPolicy& policy, engine::MatterPeople* people) {
  MatterRepos& m = store_.matter(job_id);
  std::optional<db::DocumentRecord> doc = m.require_document(document_id);
  const std::vector<engine::PageCandidates> results =
      read_document(job_id, document_id, doc->filename, doc->source_path, policy, people);
  return write_document(m, job_id, *doc, results, policy, people && people->mentions_only);
}

// Reads without storing boxes, so that run_detection can do the slow part before it opens its
// transaction. The callback runs at each step the adapter reports; it publishes the progress and
// is also where a deletion during the reading is noticed. The progress scope lasts until the
// reading returns or throws.
std::vector<engine::PageCandidates> DetectionService::read_document(
    const std::string& job_id, const std::string& document_id, const std::string& filename,
    const std::string& source_path, const engine::DetectionPolicy& policy, engine::MatterPeople* people) {
  WorkProgress& work = work_progress_;
  WorkProgress::Scope scope(work, job_id);
  return adapter_.run_detection(
      source_path, policy,
      [&](const engine::EngineAdapter::DetectionStep& s) {
        // A Matter being deleted is read no further: the run ends at this page.
        if (store_.retired(job_id)) throw MatterDeletedError();
        work.set(job_id, {"detecting", document_id, filename, s.detector, s.step, s.steps, s.pages_done, s.pages});
      },
      people);
}

// Stores one document's results page by page and returns how many boxes were inserted. `policy`
// must be the one the reading used, because its dpi is recorded on the pages and its detectors in
// the version of the boxes. The document's status and stamp are not touched here.
int64_t DetectionService::write_document(MatterRepos& m, const std::string& job_id, const db::DocumentRecord& doc,
                                         const std::vector<engine::PageCandidates>& results,
                                         const engine::DetectionPolicy& policy, bool second_reading) {
  const std::string document_id = doc.document_id;
  const std::optional<engine::SubjectMatcher> subject = subject_matcher(store_.require_job(job_id));
  // One commit for the document: its pages' boxes and measures land together.
  auto tx = m.transaction();
  note_pages_drawn_lower(m, doc, results, policy.render_dpi);
  const std::string version = detector_version(policy);
  int64_t inserted = 0;
  for (const engine::PageCandidates& result : results) {
    auto page = m.pages.get_by_number(document_id, result.page_number);
    // A result for a page that is not stored is logged and skipped, and the document's other pages
    // are still written.
    if (!page) {
      log::warning("detection.page_not_found", {{"document_id", document_id}, {"page", result.page_number}});
      continue;
    }
    const std::string page_id = page->page_id;
    m.pages.update_detection_result(page_id, result.page_width_px, result.page_height_px, policy.render_dpi,
                                    result.ocr_status);
    // A reading that reports nothing on hidden text leaves the page's stored finding as it was.
    if (result.hidden_text) m.pages.update_hidden_text(page_id, *result.hidden_text);
    std::vector<db::CandidateRecord> existing = m.candidates.list_by_page(page_id);
    // The guesses have to go before sifting: left in place they would count as clashes, and the
    // mentions would be dropped in their favour. The rows are read again afterwards so that
    // sifting does not compare against the removed ones.
    if (second_reading && !result.candidates.empty()) {
      if (const std::vector<std::string> gone = guesses_under(m, page_id, existing, result.candidates); !gone.empty()) {
        m.candidates.remove(gone);
        existing = m.candidates.list_by_page(page_id);
      }
    }
    std::vector<engine::Candidate> fresh = result.candidates;
    // Marked before sifting copies the survivors, so that the boxes handed to create_batch carry
    // the marks.
    mark_whose(fresh, subject ? &*subject : nullptr);
    SiftedDetections sifted = sift_detections(m.candidates, existing, fresh);
    const int64_t clashes = sifted.clashes;
    if (sifted.redundant || clashes) {
      log::info("detection.dedup", {{"page_id", page_id}, {"redundant", sifted.redundant}, {"clashes", clashes}});
    }
    // The copy keeps the page's measures and takes only the sifted boxes, so redundant and
    // clashing ones do not reach create_batch.
    engine::PageCandidates kept = result;
    kept.candidates = std::move(sifted.kept);
    if (!kept.candidates.empty()) m.candidates.create_batch(kept, document_id, page_id, version);
    // Summed from the table over all statuses, dismissed rows included. The number just inserted
    // would not do, since the page may have held boxes before.
    int64_t rows = 0;
    for (const auto& [status, n] : m.candidates.count_by_status(page_id)) rows += n;
    m.pages.update_candidate_count(page_id, rows);
    // A new box or a clash note can give the operator something more to settle, so the page's
    // state is worked out again. A page that gained neither is left alone.
    if (!kept.candidates.empty() || clashes) review_states::settle_page(m, page_id);
    inserted += static_cast<int64_t>(kept.candidates.size());
  }
  tx.commit();
  return inserted;
}

// Only leaves a request and returns whether it was taken. run_detection looks for it between
// documents, so the document being read at that moment is still finished and stored.
bool DetectionService::stop_detection(const std::string& job_id) {
  store_.require_job(job_id);
  const bool asked = claims_.request_stop(job_id, MatterWork::kDetection);
  if (asked) log::info("detection.stop_requested", {{"job_id", job_id}});
  return asked;
}

// Detects over the Matter's documents that are not excluded and returns the number of boxes
// inserted. Each document is read and written in turn, some are read again for names learnt later,
// then the duplicates are refreshed, and only then do the count and the review status appear. A
// document's failure is recorded on that document and the run goes on; a deleted Matter, or an
// error outside the per-document steps, ends the run.
int64_t DetectionService::run_detection(const std::string& job_id,
                                        const std::optional<engine::DetectionPolicy>& given) {
  const MatterContext matter = store_.context(job_id);
  const db::MatterRecord& job = matter.job;
  engine::DetectionPolicy policy = given ? *given : policy_from_job(job);
  // Only a policy that was given is remembered; a run on the stored policy has no new choice to
  // record.
  if (given) remember_choice(job_id, *given);
  MatterRepos& m = matter.repos;
  auto& jobs = store_.jobs();
  log::info("detection.started", {{"job_id", job_id}});
  jobs.update_status(job_id, db::MatterStatus::kDetecting);
  try {
    // A subject recorded or changed since the boxes were proposed reaches
    // every box the operator has not decided, read again or not. It never
    // stops the run: the boxes keep their marks and the run goes on.
    const std::optional<engine::SubjectMatcher> subject = subject_matcher(job);
    auto tx = m.transaction();
    remark_whose(m, job_id, subject ? &*subject : nullptr);
    tx.commit();
  } catch (const std::exception& e) {
    log::warning("subject.remark_failed", {{"job_id", job_id}, {"error", e.what()}});
  }
  std::vector<db::DocumentRecord> docs;
  for (db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
    // Left out before the total is taken, so excluded documents do not count in the progress
    // either.
    if (!d.excluded_at) docs.push_back(std::move(d));
  }
  telemetry_.emit("detection.started",
                  Json{{"job_id", job_id},
                       {"documents", docs.size()},
                       {"detect_signatures", policy.detect_signatures},
                       {"detect_pii", policy.detect_pii},
                       {"detect_credentials", policy.detect_credentials},
                       {"signature_threshold", policy.signature_threshold},
                       {"dpi", policy.render_dpi}},
                  {job_id, std::nullopt, std::nullopt, std::nullopt});
  const int64_t total = static_cast<int64_t>(docs.size());
  jobs.update_progress(job_id, 0, total);
  // Held for the run, so that Stop can be asked of it: the run ends after the
  // document it is reading, and the documents not reached stay unscanned for
  // a later Detect to take up.
  const MatterClaims::Claim running = claims_.try_claim(job_id, MatterWork::kDetection);
  bool stopped = false;
  const auto t0 = Clock::now();
  int64_t inserted = 0, done = 0;
  std::vector<std::filesystem::path> sources;
  for (const db::DocumentRecord& doc : docs) {
    // The personal-data and credential detectors read every scanned page's
    // words; signatures alone read them only where the model found a mark,
    // so such a run must not send every scan to OCR ahead of it.
    const engine::DetectionPolicy run = masked(policy, doc);
    // An empty path holds the place of a document that is not read ahead. Positions in `sources`
    // must match positions in `docs`, because document_done is told the index of the document in
    // the loop below.
    sources.push_back(run.detect_pii || run.detect_credentials ? std::filesystem::path(doc.source_path)
                                                               : std::filesystem::path());
  }
  const std::unique_ptr<engine::DocumentReadAhead> ahead =
      adapter_.read_ahead(std::move(sources), static_cast<int>(policy.render_dpi));
  // People named in one document are followed into the others, and those
  // the Matter's earlier runs named into the documents of this one. The
  // documents of earlier runs are not read again for people this run names:
  // that would re-read, and send to OCR, every one of them.
  MatterPeopleRun people;
  // Documents whose names this run reads itself are left out of the stored people, as their names
  // come from the new reading. A document already stamped for personal data is not in this set, so
  // the names on its stored boxes still reach the others.
  std::set<std::string> reading;
  for (const db::DocumentRecord& doc : docs) {
    const engine::DetectionPolicy run = masked(policy, doc);
    if (run.detect_pii && run.detect_person_name) reading.insert(doc.document_id);
  }
  people.seed(people_known(m, job, reading));
  // Sketched for their copies as each is read (see DuplicateFinder::sketch_now).
  const std::set<std::string> awaiting_ocr = duplicates_.awaiting_ocr(m, job_id);
  // Positions in this list are the indexes given to `people`. It therefore grows only when a
  // document's names were read, and mentions_named_later uses it to turn an index back into an id.
  std::vector<std::string> read_ids;
  for (const db::DocumentRecord& doc : docs) {
    if (store_.retired(job_id)) throw MatterDeletedError();
    // The request is heeded only if this run holds the detection claim. Checking between documents
    // means that none is left half written by a stop.
    if (running && claims_.stop_requested(job_id, MatterWork::kDetection)) {
      stopped = true;
      log::info("detection.stopped", {{"job_id", job_id}, {"documents_done", done}, {"documents", total}});
      break;
    }
    const std::string id = doc.document_id;
    const engine::DetectionPolicy run = masked(policy, doc);
    // With nothing left to run the document counts as detected, unless its status is already
    // further on or records a failure; those must not be overwritten.
    if (!any_detector(run)) {
      log::info("detection.document_skipped_already_done", {{"document_id", id}});
      const std::string s = doc.status;
      if (s != "reviewed" && s != "redacted" && s != "failed")
        m.documents.update_status(id, db::DocumentStatus::kDetected);
    } else {
      try {
        m.documents.update_status(id, db::DocumentStatus::kDetecting);
        const auto started = Clock::now();
        // `known` goes into the reading by pointer and is handed to `people` once the boxes are
        // committed, which is how names from this document can reach the next ones. If the reading
        // or the write fails, it is discarded.
        engine::MatterPeople known = people.next();
        const std::vector<engine::PageCandidates> pages =
            read_document(job_id, id, doc.filename, doc.source_path, run, &known);
        // One commit for the document: its boxes, its pages' measures, its
        // status and its stamp land together, or none of them.
        auto tx = m.transaction();
        // Passing false marks this as the document's own reading, so stored name guesses are not
        // removed to make room.
        const int64_t n = write_document(m, job_id, doc, pages, run, false);
        m.documents.update_status(id, db::DocumentStatus::kDetected);
        stamp(m, id, run);
        tx.commit();
        if (awaiting_ocr.count(id)) duplicates_.sketch_now(m, job_id, doc, static_cast<int>(policy.render_dpi));
        if (run.detect_pii && run.detect_person_name) {
          // The size is taken before the push, so it is the position this document's id is about
          // to get: 0 for the first one read, 1 for the second.
          people.scanned(read_ids.size(), doc.filename, std::move(known));
          read_ids.push_back(id);
        }
        inserted += n;
        telemetry_.emit("detection.document_complete", document_event(m, id, n, ms_since(started)),
                        {job_id, id, std::nullopt, std::nullopt});
        log::info("detection.document_complete", {{"document_id", id}, {"candidates", n}});
      } catch (const engine::DetectionError& e) {
        if (store_.retired(job_id)) throw MatterDeletedError();  // not the document's failure
        m.documents.update_status(id, db::DocumentStatus::kFailed, std::string(e.what()), std::string("detection"));
        log::warning("detection.document_failed", {{"document_id", id}, {"error", e.what()}});
      } catch (const std::exception& e) {
        // A deletion can arrive here as the callback's own error or as some other failure. Either
        // way it ends the run as MatterDeletedError instead of marking the document as failed.
        if (store_.retired(job_id)) throw MatterDeletedError();
        m.documents.update_status(id, db::DocumentStatus::kFailed, "Unexpected error: " + std::string(e.what()),
                                  std::string("detection"));
        log::error("detection.document_error", {{"document_id", id}, {"error", e.what()}});
      }
    }
    // Reached for skipped and failed documents too, so the read-ahead keeps step with the loop.
    // Here `done` is still this document's index; the next line raises it.
    ahead->document_done(static_cast<size_t>(done));
    jobs.update_progress(job_id, ++done, total);
  }
  // Left out after a stop, since it would open documents for yet more reading.
  if (!stopped) inserted += mentions_named_later(job_id, read_ids, policy, people);
  // The copies among the documents, now that every scanned page was read,
  // found before the run is seen to end. A stopped run reads no more scans
  // for it: the documents it never reached wait for the next Detect.
  duplicates_.refresh(job_id, stopped ? std::nullopt : std::optional<int>(static_cast<int>(policy.render_dpi)));
  {
    // One commit: a poller never sees the run over without its count.
    auto tx = store_.registry().conn->transaction();
    set_candidate_total(m, job_id);
    jobs.update_status(job_id, db::MatterStatus::kReview);
    tx.commit();
  }
  store_.commit(job_id);
  const int64_t duration = ms_since(t0);
  log::info("detection.completed", {{"job_id", job_id}, {"documents", total}, {"candidates", inserted}});
  telemetry_.emit("detection.completed",
                  Json{{"job_id", job_id}, {"documents", total}, {"candidates", inserted}, {"duration_ms", duration}},
                  {job_id, std::nullopt, std::nullopt, std::nullopt});
  return inserted;
}

// Reads some documents a second time for people the run had not yet met when it first read them.
// If the third document names someone, the first two were read without that name. Signatures and
// credentials are switched off, as only names are wanted. Returns the number of boxes these
// readings added.
int64_t DetectionService::mentions_named_later(const std::string& job_id, const std::vector<std::string>& document_ids,
                                               const engine::DetectionPolicy& policy, const MatterPeopleRun& people) {
  engine::DetectionPolicy names_only = policy;
  names_only.detect_signatures = names_only.detect_credentials = false;
  int64_t inserted = 0;
  for (auto& [index, known] : people.second_readings()) {
    if (store_.retired(job_id)) throw MatterDeletedError();
    // The index runs over the documents whose names were read, in the order run_detection pushed
    // their ids, not over all the Matter's documents.
    const std::string& id = document_ids[index];
    try {
      // detect_document leaves the status and the stamp alone, which is right here: the first
      // reading has already set both, and a failure now must not undo them.
      const int64_t n = detect_document(job_id, id, names_only, &known);
      log::info("detection.mentions_named_later", {{"document_id", id}, {"candidates", n}});
      inserted += n;
    } catch (const std::exception& e) {
      // The document's own reading stands; only these mentions are missing.
      if (store_.retired(job_id)) throw MatterDeletedError();
      log::warning("detection.mentions_named_later_failed", {{"document_id", id}, {"error", e.what()}});
    }
  }
  return inserted;
}

// Detects one document and returns the number of boxes inserted. Unlike run_detection it lets a
// failure out: the document is marked as failed, the Matter gets its earlier status back, and the
// error goes on to the caller. Other documents are not read, but the people their stored boxes
// name are followed into this one.
int64_t DetectionService::detect_single_document(const std::string& job_id, const std::string& document_id,
                                                 const std::optional<engine::DetectionPolicy>& given) {
  const MatterContext matter = store_.context(job_id);
  const db::MatterRecord& job = matter.job;
  MatterRepos& m = matter.repos;
  const db::DocumentRecord doc = document_of_job(m, job_id, document_id);
  engine::DetectionPolicy policy = given ? *given : policy_from_job(job);
  if (given) remember_choice(job_id, *given);
  const engine::DetectionPolicy run = masked(policy, doc);
  if (!any_detector(run)) {
    // Thrown before this method changes a status, so there is nothing to put back.
    throw ValueError(
        "Detection already complete for this document — nothing left to run with the requested "
        "detectors.");
  }
  // After a press the Matter is already marked as detecting, which is no status to go back to, so
  // review stands in for it. run_press then restores the one noted before the press.
  const std::string before = job.status == "detecting" ? "review" : job.status;
  auto& jobs = store_.jobs();
  jobs.update_status(job_id, db::MatterStatus::kDetecting);
  jobs.update_progress(job_id, 0, 1);
  m.documents.update_status(document_id, db::DocumentStatus::kDetecting);
  int64_t inserted = 0;
  try {
    const auto started = Clock::now();
    engine::MatterPeople known;
    // This document is left out of the stored people, because its own names come from the reading
    // about to start.
    known.known = people_known(m, job, {document_id});
    const int64_t n = inserted = detect_document(job_id, document_id, run, &known);
    m.documents.update_status(document_id, db::DocumentStatus::kDetected);
    stamp(m, document_id, run);
    telemetry_.emit("detection.document_complete", document_event(m, document_id, n, ms_since(started)),
                    {job_id, document_id, std::nullopt, std::nullopt});
    log::info("detection.single_doc.complete", {{"document_id", document_id}, {"candidates", n}});
  } catch (const std::exception& e) {
    m.documents.update_status(document_id, db::DocumentStatus::kFailed, std::string(e.what()),
                              std::string("detection"));
    log::warning("detection.single_doc.failed", {{"document_id", document_id}, {"error", e.what()}});
    jobs.update_status(job_id, db::stored_matter_status(before));
    store_.commit(job_id);
    throw;
  }
  {
    auto tx = store_.registry().conn->transaction();
    set_candidate_total(m, job_id);
    jobs.update_progress(job_id, 1, 1);
    jobs.update_status(job_id, db::MatterStatus::kReview);
    tx.commit();
  }
  store_.commit(job_id);
  return inserted;
}

// Does the part of a Detect press that has to be settled at once: the checks, the policy and the
// marks. The reading is left to run_press, which takes the returned Press. The statuses are noted
// before they are changed, so that run_press can restore them after a failure.
DetectionService::Press DetectionService::press(const std::string& job_id, const DetectorChoice& choice,
                                                const std::optional<std::string>& document_id) {
  const db::MatterRecord job = store_.require_job(job_id);
  claims_.ensure_not_being_created(job_id);
  // New boxes on pages being burned would be left out of the outputs being
  // made. The redaction claim is held while the Matter is marked detecting,
  // so a Redact press cannot slip between this check and the mark: it is
  // refused as busy during it, and sees "detecting" after it.
  MatterClaims::Claim guard = claims_.try_claim(job_id, MatterWork::kRedaction);
  if (!guard) {
    throw MatterBusyError("Redaction is running for this Matter. Wait for it to finish, then run detection again.");
  }
  Press p{job_id, document_id, std::nullopt, job.status, std::nullopt};
  // Without a choice the policy stays empty; the run then uses the stored one and records no new
  // choice.
  if (choice.any()) p.policy = policy_for_press(job_id, choice);
  // Looked up before a mark is set, so an id that does not belong to this Matter throws while the
  // statuses are still unchanged.
  if (document_id) p.document_status_before = document_of_job(store_.matter(job_id), job_id, *document_id).status;
  store_.jobs().update_status(job_id, db::MatterStatus::kDetecting);
  // Clears the figures of an earlier run. The total is not known until the run has listed its
  // documents.
  store_.jobs().update_progress(job_id, 0, 0);
  if (document_id) store_.matter(job_id).documents.update_status(*document_id, db::DocumentStatus::kDetecting);
  store_.commit(job_id);
  return p;
}

// Carries out a press and reports the outcome through the log and the stored statuses, not to the
// caller. An exception that left a noexcept method would end the process, which is why the
// restoring of statuses has a try block of its own.
void DetectionService::run_press(const Press& p) noexcept {
  try {
    if (p.document_id) {
      detect_single_document(p.job_id, *p.document_id, p.policy);
      log::info("detection.background_completed_doc", {{"job_id", p.job_id}});
    } else {
      run_detection(p.job_id, p.policy);
      log::info("detection.background_completed", {{"job_id", p.job_id}});
    }
    return;
  } catch (const MatterDeletedError&) {
    log::info("detection.stopped_matter_deleted", {{"job_id", p.job_id}});
    return;
  } catch (const std::exception& e) {
    // A deletion can also surface as some other error, so the store is asked before this is logged
    // as a failure. For a deleted Matter no status is restored.
    if (store_.retired(p.job_id)) {
      log::info("detection.stopped_matter_deleted", {{"job_id", p.job_id}});
      return;
    }
    log::error("detection.background_failed", {{"job_id", p.job_id}, {"error", e.what()}});
  }
  // Back as they were before the press (a Matter caught mid-run by an
  // earlier failure goes back to review).
  try {
    const std::string job_status = p.job_status_before == "detecting" ? "review" : p.job_status_before;
    // The row is looked up first, as the Matter may be gone by now.
    if (store_.jobs().get(p.job_id)) store_.jobs().update_status(p.job_id, db::stored_matter_status(job_status));
    if (p.document_id && p.document_status_before) {
      MatterRepos& m = store_.matter(p.job_id);
      auto row = m.documents.get(*p.document_id);
      // Only a document still marked as detecting is put back. detect_single_document may already
      // have recorded it as failed, and that outcome has to stay.
      if (row && row->status == "detecting")
        m.documents.update_status(*p.document_id, db::stored_document_status(*p.document_status_before));
    }
    store_.commit(p.job_id);
  } catch (const std::exception& e) {
    log::warning("detection.restore_failed", {{"job_id", p.job_id}, {"error", e.what()}});
  }
}

// Runs the chosen detectors again for one page, whatever the document's stamps say, and replaces
// the boxes they had proposed there. Detected boxes with a review action stay, as do those of
// detectors not chosen. The reading is done before the transaction opens; the removals, new boxes,
// counts, review action and statuses are then committed together.
DetectionService::PageRedetection DetectionService::redetect_page(const std::string& job_id, const std::string& page_id,
                                                                  bool signatures, bool pii, bool credentials,
                                                                  bool preserve_manual_draws) {
  if (!signatures && !pii && !credentials) throw ValueError("Select at least one detector to re-run");
  const MatterContext matter = store_.context(job_id);
  MatterRepos& m = matter.repos;
  std::optional<db::PageRecord> page = m.require_page(page_id);
  const std::string document_id = page->document_id;
  std::optional<db::DocumentRecord> doc = m.require_document(document_id);
  // A document is never stored as "redacting"; the run's claim says it is.
  if (doc->status == "redacting" || claims_.held(doc->job_id, MatterWork::kRedaction))
    throw ValueError("Cannot re-detect while redaction is in progress");

  // The stored policy still supplies the threshold, the lists and the dpi. The three switches come
  // from the call alone and are not remembered for later runs.
  engine::DetectionPolicy policy = policy_from_job(matter.job);
  policy.detect_signatures = signatures;
  policy.detect_pii = pii;
  policy.detect_credentials = credentials;
  const std::vector<engine::PageCandidates> results = adapter_.run_detection(doc->source_path, policy);
  const int64_t number = page->page_number;
  const engine::PageCandidates* result = nullptr;
  // The adapter is given the document, not a page, so this page's result is picked out by its
  // number. If there is none, `result` stays null: the old boxes are still cleared and the action
  // recorded, but no box is added.
  for (const auto& r : results) result = r.page_number == number ? &r : result;

  std::set<std::string> touched;
  for (const db::ActionRecord& a : m.reviews.list_by_page(page_id)) {
    if (auto id = a.candidate_id) touched.insert(*id);
  }
  int64_t inserted = 0;
  {
    auto tx = m.transaction();
    std::vector<std::string> doomed;
    for (const db::CandidateRecord& c : m.candidates.list_by_page(page_id)) {
      const std::string id = c.candidate_id, method = c.method;
      const bool credential = c.category == "credential";
      // Manual boxes are settled by the flag alone, ahead of the test for review actions.
      if (method == "manual") {
        if (!preserve_manual_draws) doomed.push_back(id);
        continue;
      }
      if (touched.count(id)) continue;  // the operator's decisions stay
      // heuristic_pii is the method of both personal-data and credential boxes, so the category
      // has to tell them apart. Running one of the two again must not clear the boxes of the
      // other.
      if ((signatures && method == "ml_onnx") || (pii && method == "heuristic_pii" && !credential) ||
          (credentials && method == "heuristic_pii" && credential)) {
        doomed.push_back(id);
      }
    }
    m.candidates.remove(doomed);
    if (result) {
      // Read after the removal. Otherwise the new detections could be dropped as redundant because
      // of the very boxes they replace.
      const std::vector<db::CandidateRecord> remaining = m.candidates.list_by_page(page_id);
      engine::PageCandidates kept = *result;
      std::vector<engine::Candidate> fresh = result->candidates;
      const std::optional<engine::SubjectMatcher> subject = subject_matcher(matter.job);
      mark_whose(fresh, subject ? &*subject : nullptr);
      kept.candidates = sift_detections(m.candidates, remaining, fresh).kept;
      if (!kept.candidates.empty()) {
        m.candidates.create_batch(kept, document_id, page_id, detector_version(policy));
        m.pages.update_detection_result(page_id, result->page_width_px, result->page_height_px, policy.render_dpi,
                                        result->ocr_status);
      } else if (result->ocr_status) {
        // No box is added on this path, so the page keeps its stored size and dpi and takes over
        // only the OCR outcome.
        m.pages.update_ocr_status(page_id, *result->ocr_status);
      }
      if (result->hidden_text) m.pages.update_hidden_text(page_id, *result->hidden_text);
      inserted = static_cast<int64_t>(kept.candidates.size());
    }
    int64_t rows = 0, live = 0;
    for (const auto& [status, n] : m.candidates.count_by_status(page_id)) {
      rows += n;
      // Five boxes of which two are dismissed give 5 rows and 3 live ones. The page stores the
      // first figure, and the caller gets both.
      live += status == "dismissed" ? 0 : n;
    }
    m.pages.update_candidate_count(page_id, rows);
    review_states::settle_page(m, page_id);
    std::string chosen;
    for (const std::string& name : detector_names(policy)) chosen += (chosen.empty() ? "" : ", ") + name;
    db::NewReviewAction a;
    a.job_id = doc->job_id;
    a.document_id = document_id;
    a.page_id = page_id;
    a.action_type = "redetect_page";
    a.provenance = db::OPERATOR;
    a.reason =
        "Re-detected page (" + chosen + "); manual draws " + (preserve_manual_draws ? "preserved" : "cleared") + ".";
    m.reviews.create(a);
    // Comes after settle_page, because the document's status is worked out from the stored states
    // of its pages.
    m.documents.update_status(document_id, review_states::by_stored_pages(m, document_id));
    tx.commit();
    log::info("page.redetected", {{"page_id", page_id}, {"inserted", inserted}});
    return {page_id, inserted, rows, live, m.documents.get(document_id)->status};
  }
}

// Tries a failed document again as one step of a batch: `done` and `of` are the batch's progress
// before this document. Detectors already stamped are not run again, and if none is left only the
// status is worked out afresh. A document that has not failed is returned as it is, with false to
// say that nothing was done.
DetectionService::DetectionRetry DetectionService::retry_failed_detection(const std::string& job_id,
                                                                          const std::string& document_id, int64_t done,
                                                                          int64_t of) {
  const MatterContext matter = store_.context(job_id);
  MatterRepos& m = matter.repos;
  std::optional<db::DocumentRecord> doc = m.require_document(document_id);
  if (doc->status != "failed") {
    return {document_id, doc->status, false, {}};
  }
  const db::MatterRecord& job = matter.job;
  const engine::DetectionPolicy run = masked(recovery_policy(job), *doc);
  const std::vector<std::string> names = detector_names(run);
  if (!names.empty()) {
    // An empty status is nothing to go back to, so review stands in for it.
    const std::string before = job.status.empty() ? "review" : job.status;
    auto& jobs = store_.jobs();
    jobs.update_status(job_id, db::MatterStatus::kDetecting);
    jobs.update_progress(job_id, done, of);
    m.documents.update_status(document_id, db::DocumentStatus::kDetecting);
    store_.commit(job_id);
    try {
      engine::MatterPeople known;
      known.known = people_known(m, job, {document_id});
      detect_document(job_id, document_id, run, &known);
    } catch (const std::exception& e) {
      // The document is failed again, now with the new error, and the Matter leaves the detecting
      // state before the error goes on to the caller.
      m.documents.update_status(document_id, db::DocumentStatus::kFailed, std::string(e.what()),
                                std::string("detection"));
      jobs.update_status(job_id, db::stored_matter_status(before));
      store_.commit(job_id);
      throw;
    }
    jobs.update_progress(job_id, done + 1, of);
    jobs.update_status(job_id, db::stored_matter_status(before));
    // Stamped only once the reading and the write went through, so that after another failure the
    // same detectors are still due.
    stamp(m, document_id, run);
  }
  // Reached whether or not a detector ran. The status is taken from the stored pages and not
  // simply set to detected, since the document may hold pages that were reviewed before it failed.
  const std::string status(db::status_name(review_states::by_stored_pages(m, document_id)));
  m.documents.update_status(document_id, db::stored_document_status(status));
  set_candidate_total(m, job_id);
  store_.commit(job_id);
  log::info("document.retry_failed_detection", {{"document_id", document_id}, {"status", status}});
  return {document_id, status, true, names};
}

}  // namespace velloran::services
