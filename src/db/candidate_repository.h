// Candidate boxes (`candidates`, Matter database). A box's status is a
// derived view of the audit log: every change to a box is written as tags
// and reason first, then the audit row, then the status (see
// ReviewActionRepository).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/deferred.h"
#include "engine_types/types.h"

namespace velloran::db {

// A box's stored tag list (`candidates.tags_json`), read by the one rule
// every reader shares (review, select similar, completion, the manifest):
// the non-empty text items of a JSON array, in order; anything else
// (absent, not JSON, not an array, items that are not text) is no tag.
std::vector<std::string> candidate_tags(const std::optional<std::string>& tags_json);

// One box as stored. Its JSON columns stay the text they were written as
// (the API shows them so); the accessors decode them, each by its one rule.
struct CandidateRecord {
  std::string candidate_id;
  std::string document_id;
  std::string page_id;
  std::string category;
  int64_t bbox_x = 0;
  int64_t bbox_y = 0;
  int64_t bbox_w = 0;
  int64_t bbox_h = 0;
  int64_t bbox_page = 0;
  double confidence = 0;
  std::string method;
  std::string detector_version;
  std::optional<std::string> detection_pattern_id;
  std::optional<std::string> subtypes_json;
  std::optional<std::string> subtype_counts_json;
  std::string proposed_action;  // "redact", "retain", "escalate" or "uncertain"
  std::optional<std::string> rationale_json;
  std::string status;  // a BoxStatus name (db/box_status.h)
  std::optional<std::string> reason_code;
  std::optional<std::string> tags_json;
  std::optional<std::string> operator_reason;
  std::string label;
  std::string context;
  std::optional<std::string> metadata_json;
  std::optional<std::string> propagation_group_id;
  std::string created_at;
  std::string updated_at;

  // The tags by the rule of candidate_tags.
  std::vector<std::string> tags() const;
  // The metadata object; an empty one when absent or not a JSON object.
  Json metadata() const;
  engine::BBox bbox() const;
  // The engine's box; ValueError for texts outside the closed sets or
  // metadata that is not JSON.
  engine::Candidate to_candidate() const;
};

// A redacting box as the redaction schedule lists it: the box's grounds
// and provenance with its document's file name and its page's number.
struct ScheduledBox {
  std::string candidate_id;
  std::string page_id;
  std::string document_id;
  std::string category;
  std::string method;
  std::optional<std::string> tags_json;
  std::optional<std::string> operator_reason;
  std::string created_at;
  std::optional<std::string> propagation_group_id;
  std::string filename;
  int64_t page_number = 0;
};

// How many boxes of one status sit on one page of a document.
struct StatusTally {
  std::string document_id;
  std::string status;
  int64_t page_number = 0;  // the boxes' bbox_page
  int64_t boxes = 0;
};

// A person a detector named with strong evidence, as their box records it.
struct NamedInDocument {
  std::string document_id;
  int64_t page = 0;
  std::string person;  // the person's words, joined by spaces
};

class CandidateRepository {
 public:
  explicit CandidateRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  CandidateRecord create(const engine::Candidate& candidate, const std::string& document_id, const std::string& page_id,
                         const std::string& detector_version = "",
                         const std::optional<std::string>& proposed_action = std::nullopt,
                         const std::vector<std::string>& rationale = {});
  // Every candidate of the page with one common time; ids in input order.
  std::vector<std::string> create_batch(const engine::PageCandidates& page, const std::string& document_id,
                                        const std::string& page_id, const std::string& detector_version = "",
                                        const std::optional<std::string>& propagation_group_id = std::nullopt);
  std::optional<CandidateRecord> get(const std::string& candidate_id);
  std::optional<engine::Candidate> get_as_candidate(const std::string& candidate_id);
  std::vector<CandidateRecord> list_by_page(const std::string& page_id);
  std::vector<engine::Candidate> list_by_page_as_candidates(const std::string& page_id);
  std::vector<CandidateRecord> list_by_document(const std::string& document_id);
  std::vector<CandidateRecord> list_by_group(const std::string& propagation_group_id);
  // Removes the boxes (their audit rows stay: the log is append-only).
  void remove(const std::vector<std::string>& candidate_ids);
  void set_propagation_group(const std::string& candidate_id, const std::optional<std::string>& group_id);
  // Sets the status and clears any detector clash note (acting on a box answers it).
  void update_status(const std::string& candidate_id, const std::string& status);
  // Removes the detector clash note; no commit of its own.
  void clear_detector_clash(const std::string& candidate_id);
  // Records a detector clash note; no commit of its own.
  void record_detector_clash(const std::string& candidate_id, const Json& clash);
  void update_tags_and_reason(const std::string& candidate_id, const std::vector<std::string>& tags,
                              const std::optional<std::string>& reason);
  void update_category(const std::string& candidate_id, const std::string& category);
  // The redacting boxes (accepted or resized) of the Matter's included
  // documents, each with its document's file name and its page's number, in
  // document, page and reading order. Never their text.
  std::vector<ScheduledBox> redactions_by_job(const std::string& job_id);
  // The kept boxes (rejected) of the Matter's included documents whose tags hold `tag`.
  int64_t count_kept_with_tag(const std::string& job_id, const std::string& tag);
  // Detector boxes of the Matter's included documents that no audit row
  // touches (no decision of the operator's, of a group or of a page verb),
  // on pages not done: the boxes whose verdict is still detection's own.
  std::vector<CandidateRecord> untouched_detector_boxes(const std::string& job_id);
  // Those boxes, the detector's verdicts the operator has not confirmed,
  // counted per document of the Matter.
  std::map<std::string, int64_t> unconfirmed_by_document(const std::string& job_id);
  // The same, per page of one document of the Matter (page id -> count).
  std::map<std::string, int64_t> unconfirmed_by_page(const std::string& job_id, const std::string& document_id);
  // The first of them in the Matter's order (documents by file name, pages
  // in order, boxes in reading order) on a page after `page_number` of
  // `document_id`, or in a later document; none when there is none left.
  struct BoxPlace {
    std::string document_id;
    int64_t page_number = 0;
    std::string candidate_id;
  };
  std::optional<BoxPlace> next_unconfirmed(const std::string& job_id, const std::string& document_id,
                                           int64_t page_number);
  // Detection's verdict on a box it proposed, with the tags and metadata
  // that go with it; no audit row (detection's defaults have none), no
  // commit of its own.
  void set_detected_verdict(const std::string& candidate_id, const std::string& status,
                            const std::vector<std::string>& tags, const Json& metadata);
  // A spatial correction: bbox_page and status are unchanged.
  void update_bbox(const std::string& candidate_id, int64_t x, int64_t y, int64_t width, int64_t height);
  std::map<std::string, int64_t> count_by_status(const std::string& page_id);

  int64_t count_by_job(const std::string& job_id);
  // How many boxes of each status sit on each page of the Matter.
  std::vector<StatusTally> status_tally_by_job(const std::string& job_id);
  // The categories of each document's boxes still standing (not dismissed), sorted.
  std::map<std::string, std::vector<std::string>> categories_by_document(const std::string& job_id);
  // The people the Matter's redacting running-text name boxes record, in
  // the order the boxes were made.
  std::vector<NamedInDocument> people_named(const std::string& job_id);
  // Documents of the Matter holding any box a detector (not the operator) proposed.
  std::set<std::string> documents_with_detector_boxes(const std::string& job_id);
  // Pages of the document with a candidate created or updated strictly after `since`.
  std::set<std::string> pages_touched_after(const std::string& document_id, const std::string& since);

 private:
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
