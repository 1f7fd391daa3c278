// The operator's decisions on candidate boxes, and the state machines they
// feed: a box's status, its page's review status, its document's status.
//
// Invariants every verb keeps:
//  - The audit log is the record: a change to a box's verdict, geometry,
//    category or grounds appends one review_actions row in the same
//    transaction, written after the box's grounds and before its status.
//  - Completion is never derived: an edit can reopen a done page, never
//    close one (only the operator's assertions close pages).
//  - Nothing is written on an excluded document; viewing stays allowed.
// Telemetry is emitted after the commit and never fails a verb.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "db/box_status.h"
#include "db/candidate_repository.h"
#include "db/document_repository.h"
#include "db/page_repository.h"
#include "db/sqlite.h"
#include "engine/detectors.h"
#include "engine_types/types.h"
#include "services/telemetry_service.h"
#include "telemetry/telemetry_repository.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
struct MatterContext;
class SimilarSelection;
struct MatterRepos;

// A page whose file opens but cannot be drawn (a damaged or hostile page
// tree, a page the renderer refuses): answered 409 with reason
// "page_unreadable", the operator's sentence and the file's name, never as
// a fault of the program.
class PageUnreadableError : public Refusal {
 public:
  PageUnreadableError(int64_t page_number, std::string filename)
      : Refusal("Page " + std::to_string(page_number) + " of " + filename +
                " cannot be drawn: the file is damaged or built in a way this reader refuses. Open it in another "
                "reader to check it, or exclude the document from this disclosure."),
        filename_(std::move(filename)) {}
  Json detail() const override {
    return Json{{"reason", "page_unreadable"}, {"message", what()}, {"filename", filename_}};
  }

 private:
  std::string filename_;
};

// The operator's answer about whose data a box holds (the first one in a
// tag list counts) and the grounds for withholding it.
const std::vector<std::string>& WHOSE_VALUES();
const std::vector<std::string>& WITHHOLDING_GROUNDS();
// Display labels of the grounds, for refusal messages.
std::optional<std::string> ground_label(const std::string& tag);
inline constexpr const char* MANUAL_LABEL = "[MANUAL]";
// The single definition of a done page.
bool is_done_page_status(const std::string& review_status);

enum class Verdict { kRedact, kKeep };

// The sent tags that cannot go with the verdict (none for an undecided box),
// in the order sent.
std::vector<std::string> contradicting_grounds(const std::vector<std::string>& tags, std::optional<Verdict> verdict);

// Optional grounds sent with a decision: absent tags and absent reason mean
// "keep what the box holds".
struct SentGrounds {
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> reason;
  bool sent() const { return tags.has_value() || reason.has_value(); }
};

inline constexpr const char* WHOLE_PAGE_CATEGORY = "section_redaction";
inline constexpr const char* COVERED_REASON = "Covered with the whole page";

struct BoxGeometry {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// The first redacting box in page order reaching over the whole page (by its
// stored render size); none for a page without a stored size.
std::optional<db::CandidateRecord> covering_box(const std::vector<db::CandidateRecord>& page_candidates,
                                                const db::PageRecord& page);

// The kept select-similar origins among a page's boxes: rejected boxes
// leading a group with surviving members; each as its newest such group's
// origin string ("this box" when empty), in page order.
std::vector<std::string> kept_origins(MatterRepos& m, const std::vector<db::CandidateRecord>& page_candidates);

// A box as stored after a verb, and how many of its followers Select
// similar moved with it (accept, reject, reset and record_reason; none for
// the others, and for a verb that found nothing to do).
// One box of a page as the review screen shows it: the stored box and what
// its history and metadata say of it.
struct ReviewedBox {
  db::CandidateRecord box;
  bool decided_separately = false;
  bool decided_on_own = false;                    // a match decided apart from its live origin
  std::optional<Json> clash;                      // the detector's clash note (an object)
  std::optional<std::string> overruled_detector;  // "kept" or "redacted"
  bool confirmed = false;                         // the verdict is no longer only the detector's
  std::optional<std::string> covered_text;        // the words under a box the operator drew
  std::optional<std::string> hidden_text;         // why the box lies on text its reader cannot see
  std::optional<std::string> cue;
};

// A select-similar group with a box on the page: its origin and how many of
// its boxes stand.
struct GroupOnPage {
  std::optional<std::string> origin_candidate_id;
  std::optional<int64_t> origin_page_number;
  std::optional<std::string> origin_category;
  std::vector<std::string> origin_tags;
  std::optional<std::string> origin_reason;
  std::string origin_string;
  std::string origin_kind;
  int64_t live_count = 0;
  int64_t surviving_count = 0;
  bool origin_alive = false;
  // The page's boxes of the group, each with its place among the group's
  // standing boxes (from 1), in the group's order.
  std::vector<std::pair<std::string, int64_t>> positions;
};

// One page for review: drawn, with its boxes, what the coverage analysis
// and the hidden-text measure found, and the groups its boxes belong to.
struct PageReview {
  db::PageRecord page;
  double width = 0;  // the page's render size, for boxes as fractions of it
  double height = 0;
  std::vector<ReviewedBox> boxes;  // in reading order
  engine::CoverageResult coverage;
  std::map<std::string, GroupOnPage> groups;      // by group id
  std::optional<engine::HiddenText> hidden_text;  // only when the page holds hidden text
  std::optional<std::string> render_note;
  bool covered_by_page_box = false;
  std::vector<std::string> kept_origins;
};

struct BoxAfter {
  db::CandidateRecord box;
  std::optional<int64_t> propagated_to_matches;
};

// A document's pages not yet done, sorted by what marking the document done
// does with each: done (with the status it gets), or left, and why.
struct DocumentSweep {
  std::vector<std::pair<std::string, std::string>> swept;  // page id, its new status
  std::vector<int> blocked;                                // boxes still pending
  std::vector<int> unviewed;                               // never on screen
  std::vector<int> changed_elsewhere;                      // a box changed from another page since the page was shown
  std::vector<int> dismissed_only;                         // among the swept: every box dismissed
  int64_t no_detections = 0;                               // among the swept: no box at all
};

// A document after marking it done: its status then, and the sweep done.
struct DocumentCompleted {
  std::string document_id;
  std::string status;
  DocumentSweep sweep;
};

// One page covered with a page-sized box: the box, whether it was added (or
// one already covered the page), and the boxes turned to redactions.
struct PageCovered {
  std::string page_id;
  std::string candidate_id;
  bool added = false;
  int64_t pending_redacted = 0;
  int64_t kept_redacted = 0;
};

// Every page of a document covered, or what covering them would do.
struct EveryPageCovered {
  std::string document_id;
  int64_t pages = 0;
  int64_t boxes_added = 0;
  int64_t already_covered = 0;
  int64_t pending_redacted = 0;
  int64_t kept_redacted = 0;
};
struct KeptOrigin {
  int page_number = 0;
  std::string origin_string;
};
struct EveryPagePreview {
  std::string document_id;
  int64_t pages = 0;
  std::vector<int> unviewed_page_numbers;
  int64_t already_covered = 0;
  int64_t pending_to_redact = 0;
  int64_t kept_to_redact = 0;
  std::vector<KeptOrigin> kept_origins;  // origins kept by Select similar, which covering would refuse
};

class ReviewService {
 public:
  ReviewService(MatterStore& store, engine::EngineAdapter& adapter, TelemetryService& telemetry,
                SimilarSelection& similar)
      : store_(store), adapter_(adapter), telemetry_(telemetry), similar_(similar) {}

  // Each returns the box as stored after the verb.
  BoxAfter accept_candidate(const std::string& job_id, const std::string& candidate_id,
                            const SentGrounds& grounds = {});
  BoxAfter reject_candidate(const std::string& job_id, const std::string& candidate_id,
                            const SentGrounds& grounds = {});
  BoxAfter reset_candidate(const std::string& job_id, const std::string& candidate_id);
  BoxAfter dismiss_candidate(const std::string& job_id, const std::string& candidate_id,
                             const SentGrounds& grounds = {});
  BoxAfter resize_candidate(const std::string& job_id, const std::string& candidate_id, const BoxGeometry& box);
  BoxAfter relabel_candidate(const std::string& job_id, const std::string& candidate_id, const std::string& category);
  BoxAfter record_reason(const std::string& job_id, const std::string& candidate_id, const SentGrounds& grounds);
  BoxAfter add_candidate(const std::string& job_id, const std::string& page_id, const BoxGeometry& box,
                         const std::string& category, const std::string& label, const SentGrounds& grounds = {});

  // Page bulk verbs: every box of the page afterwards, in page order.
  std::vector<db::CandidateRecord> accept_all_page(const std::string& job_id, const std::string& page_id);
  std::vector<db::CandidateRecord> reject_all_page(const std::string& job_id, const std::string& page_id);
  std::vector<db::CandidateRecord> dismiss_all_page(const std::string& job_id, const std::string& page_id);
  std::vector<db::CandidateRecord> reset_page(const std::string& job_id, const std::string& page_id);

  // Page assertions (each the page row after the change) and the document
  // sweep with its preview, planned by one authority.
  db::PageRecord complete_page(const std::string& job_id, const std::string& page_id);
  db::PageRecord confirm_page_clear(const std::string& job_id, const std::string& page_id);
  DocumentCompleted complete_document(const std::string& job_id, const std::string& document_id);
  DocumentSweep preview_complete_document(const std::string& job_id, const std::string& document_id);

  // Covering with page-sized boxes: every refusal runs before the one transaction.
  PageCovered redact_whole_page(const std::string& job_id, const std::string& page_id, const SentGrounds& grounds = {});
  EveryPageCovered redact_every_page(const std::string& job_id, const std::string& document_id,
                                     const SentGrounds& grounds = {});
  EveryPagePreview preview_redact_every_page(const std::string& job_id, const std::string& document_id);

  // Brings a document a redaction run left `failed` back by its done pages:
  // its status afterwards, and whether it had failed (nothing changes else).
  struct DocumentRetry {
    std::string document_id;
    std::string status;
    bool changed = false;
  };
  DocumentRetry retry_failed_document(const std::string& job_id, const std::string& document_id);

  // The page as the review screen shows it, by its number in the document:
  // its review without dismissed boxes, and the page stamped as shown
  // (only a page actually built for the screen counts as shown; a failed
  // stamp is logged, not raised). ValueError "Page <n> not found in
  // document <id>" for a number that is not one of the document's pages.
  PageReview page_for_screen(const std::string& job_id, const std::string& document_id, const std::string& page_no);
  // The next box whose verdict is still the detector's own, after the page
  // (pages after it, then the Matter's later documents); none when none is left.
  std::optional<db::CandidateRepository::BoxPlace> next_unconfirmed(const std::string& job_id,
                                                                    const std::string& document_id,
                                                                    int64_t page_number);
  // A small image of the page for the page rail, drawn once and kept in the
  // Matter's renders folder; the path of the PNG. ValueError for a page the
  // document does not have; PageUnreadableError for one that cannot be drawn.
  std::filesystem::path page_thumbnail(const std::string& job_id, const std::string& document_id, int64_t page_number);
  // Stamps first_viewed_at while it is unset; true when this call stamped.
  bool mark_page_viewed(const std::string& job_id, const std::string& page_id);

 private:
  using Verb = db::BoxVerb;
  // The page for review; renders the page image on first need (checking
  // the document's source first). Writes only the render path and size, and
  // the hidden-text measure of a page never measured.
  PageReview page_review(const MatterContext& matter, const std::string& page_id);
  // Telemetry gathered inside a transaction, emitted after its commit.
  using Events = std::vector<TelemetryService::Queued>;
  void emit(const Events& events) { telemetry_.emit_all(events); }

  BoxAfter decide(const std::string& job_id, const std::string& candidate_id, Verb verb, const SentGrounds& grounds);
  std::vector<db::CandidateRecord> bulk(const std::string& job_id, const std::string& page_id, Verb verb);
  // The writes of a verb, inside the caller's transaction.
  static void write_decision(MatterRepos& m, const db::DocumentRecord& doc, const db::CandidateRecord& before,
                             Verb verb, const SentGrounds& grounds, const std::string& job_id, Events& events);
  static std::vector<db::CandidateRecord> write_sweep(MatterRepos& m, const db::DocumentRecord& doc,
                                                      const std::string& page_id, Verb verb, const std::string& job_id,
                                                      Events& events);
  static std::string write_added_box(MatterRepos& m, const db::DocumentRecord& doc, const db::PageRecord& page,
                                     const BoxGeometry& box, engine::CandidateCategory category,
                                     const std::string& label, const SentGrounds& grounds, const std::string& job_id,
                                     Events& events);
  struct CoverResult {
    std::string candidate_id;
    bool added = false;
    int64_t pending_redacted = 0;
    int64_t kept_redacted = 0;
  };
  static CoverResult cover_page(MatterRepos& m, const db::DocumentRecord& doc, const db::PageRecord& page,
                                const SentGrounds& grounds, const std::string& job_id, Events& events);
  db::PageRecord assert_page(const std::string& job_id, const std::string& page_id, bool clear);

  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  TelemetryService& telemetry_;
  SimilarSelection& similar_;
};

}  // namespace velloran::services
