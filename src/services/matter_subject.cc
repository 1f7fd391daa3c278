/*
 * Decides whether what a detected box covers is the data subject's own, and records the answer as
 * a status, a tag and metadata. mark_whose() does so for boxes in memory, remark_whose() for
 * stored ones after putting back the detector's own status, so that each decision starts from the
 * detection and not from the last answer. Both leave the decision to decide_whose().
 */
#include "services/matter_subject.h"

#include <set>

#include "common/log.h"
#include "db/converters.h"
#include "services/repos.h"
#include "services/review_states.h"

namespace velloran::services {

namespace {

constexpr const char* kSubjectKey = "subject";
constexpr const char* kDetectedStatusKey = "detected_status";

// Detection's verdict on `c` given the subject: `c` arrives with the
// detector's own status and leaves with the verdict, answer and marks.
void decide_whose(engine::Candidate& c, const engine::SubjectMatcher* subject) {
  // Old marks go before the early return below, so a Matter whose subject was removed loses them
  // too.
  if (!c.metadata.is_object()) c.metadata = Json::object();
  c.metadata.erase(kSubjectKey);
  c.metadata.erase(kDetectedStatusKey);
  c.tags.clear();
  if (!subject || !engine::holds_personal_data(c.category)) return;
  if (subject->is_subjects(c)) {
    c.metadata[kSubjectKey] = true;
    // Saved before the status is overwritten: an accepted box becomes rejected but keeps its first
    // status here, for remark_whose() to restore.
    c.metadata[kDetectedStatusKey] = std::string(engine::to_string(c.status));
    c.status = engine::CandidateStatus::kRejected;
    c.tags = {kSubjectsAnswer};
  } else if (c.should_redact) {
    c.tags = {kThirdPartyAnswer};
  }
}

bool is_detections_answer(const std::vector<std::string>& tags) {
  // No tag, or exactly one of detection's two. Any other tag, or a second one, means the answer is
  // not detection's to change.
  return tags.empty() || (tags.size() == 1 && (tags[0] == kSubjectsAnswer || tags[0] == kThirdPartyAnswer));
}

}  // namespace

std::optional<engine::DataSubject> stored_subject(const db::MatterRecord& job) {
  try {
    return job.subject();
  } catch (const std::exception& e) {
    log::warning("subject.unreadable", {{"job_id", job.job_id}, {"error", e.what()}});
    return std::nullopt;
  }
}

std::optional<engine::SubjectMatcher> subject_matcher(const db::MatterRecord& job) {
  const std::optional<engine::DataSubject> subject = stored_subject(job);
  if (!subject) return std::nullopt;
  return engine::SubjectMatcher(*subject);
}

void mark_whose(std::vector<engine::Candidate>& boxes, const engine::SubjectMatcher* subject) {
  // Without a subject the boxes stay untouched, whereas remark_whose() still goes on, to clear
  // marks left by an earlier subject.
  if (!subject) return;
  for (engine::Candidate& c : boxes) {
    if (c.method != engine::DetectorMethod::kManual) decide_whose(c, subject);
  }
}

int64_t remark_whose(MatterRepos& m, const std::string& job_id, const engine::SubjectMatcher* subject) {
  int64_t changed = 0;
  std::set<std::string> pages;
  for (const db::CandidateRecord& row : m.candidates.untouched_detector_boxes(job_id)) {
    engine::Candidate c;
    try {
      c = row.to_candidate();
    } catch (const std::exception&) {
      continue;  // a box whose stored form cannot be read is left as it is
    }
    if (!is_detections_answer(c.tags)) continue;
    const engine::CandidateStatus status = c.status;
    const std::vector<std::string> tags = c.tags;
    const Json metadata = c.metadata;
    // Back to the detector's own verdict before deciding again.
    if (c.metadata.value(kSubjectKey, false) && c.metadata.contains(kDetectedStatusKey)) {
      try {
        c.status = engine::parse_status(c.metadata[kDetectedStatusKey].get<std::string>());
      } catch (const std::exception&) {
        // A saved status that cannot be read is replaced by the one should_redact implies.
        c.status = c.should_redact ? engine::CandidateStatus::kAccepted : engine::CandidateStatus::kRejected;
      }
    }
    decide_whose(c, subject);
    // Compared with the copies taken before the restore, so a box that ends up as it was is
    // neither written nor counted.
    if (c.status == status && c.tags == tags && c.metadata == metadata) continue;
    m.candidates.set_detected_verdict(row.candidate_id, std::string(engine::to_string(c.status)), c.tags, c.metadata);
    // A change of tags or metadata alone does not unsettle a page. The set lets each affected page
    // be settled once, after all its boxes are written.
    if (c.status != status) pages.insert(row.page_id);
    ++changed;
  }
  for (const std::string& page_id : pages) review_states::settle_page(m, page_id);
  if (changed > 0) log::info("subject.boxes_remarked", {{"job_id", job_id}, {"boxes", changed}});
  return changed;
}

}  // namespace velloran::services
