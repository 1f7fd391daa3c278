/*
 * Turns one matter's stored redactions into the rows of an exported schedule, each saying where a
 * box is, what it covers, on what ground, and who decided it and when. The latest box decisions
 * and page assertions are loaded once for the whole job, then looked up for each box by candidate
 * id and page id. Small helpers turn stored codes into readable text, and codes they do not know
 * pass through unchanged.
 */
#include "services/redaction_schedule.h"

#include <map>

#include "common/clock.h"
#include "db/candidate_repository.h"
#include "services/matter_subject.h"
#include "services/repos.h"
#include "services/review_service.h"

namespace velloran::services {

namespace {

namespace fs = std::filesystem;

std::string category_text(const std::string& category) {
  static const std::map<std::string, std::string> texts = {{"person_name", "Name"},
                                                           {"email", "E-mail address"},
                                                           {"phone", "Phone number"},
                                                           {"address", "Address"},
                                                           {"dob", "Date of birth"},
                                                           {"credential", "Credential"},
                                                           {"signature", "Signature"},
                                                           {"national_id", "National identifier"},
                                                           {"financial_account", "Financial account"},
                                                           {"ip_address", "IP address"},
                                                           {"section_redaction", "Whole page"},
                                                           {"unknown_other", "Other"}};
  auto it = texts.find(category);
  return it != texts.end() ? it->second : category;
}

std::string answer_text(const std::string& tag) {
  if (tag == kThirdPartyAnswer) return "A third party's personal data";
  if (tag == kSubjectsAnswer) return "The requester's own data";
  if (tag == "not_personal_data") return "Not personal data";
  return ground_label(tag).value_or(tag);
}

// Puts the separator only between entries: "not_personal_data" followed by kThirdPartyAnswer gives
// "Not personal data; A third party's personal data", and an empty list gives an empty string.
std::string ground_of(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) out += (out.empty() ? "" : "; ") + answer_text(t);
  return out;
}

// An absent reviewer id and an empty one read the same, so the decider is never blank.
std::string operator_named(const db::ReviewActionRepository::Latest& action) {
  const std::string reviewer = action.reviewer_id.value_or("");
  return reviewer.empty() ? std::string("The operator") : reviewer;
}

}  // namespace

exporting::Schedule redaction_schedule(MatterRepos& m, const db::MatterRecord& job) {
  exporting::Schedule s;
  const std::string job_id = job.job_id;
  s.matter_name = job.matter_name.value_or("");
  // A missing or empty name falls back to the first eight characters of the job id:
  // "3f9a1c22-77b0" gives "Matter 3f9a1c22".
  if (s.matter_name.empty()) s.matter_name = "Matter " + job_id.substr(0, 8);
  s.reference = job.handoff_case_id.value_or("");
  // The handoff case id wins; the data subject's first reference is only a fallback, and with
  // neither the reference stays empty.
  if (s.reference.empty()) {
    if (const std::optional<engine::DataSubject> subject = stored_subject(job); subject && !subject->references.empty())
      s.reference = subject->references.front();
  }
  s.date = now_iso().substr(0, 10);
  const std::map<std::string, db::ReviewActionRepository::Latest> decisions = m.reviews.latest_box_decisions(job_id);
  const std::map<std::string, db::ReviewActionRepository::Latest> assertions = m.reviews.latest_page_assertions(job_id);
  for (const db::ScheduledBox& box : m.candidates.redactions_by_job(job_id)) {
    exporting::ScheduleRow r;
    r.document = box.filename;
    r.page = box.page_number;
    r.category = category_text(box.category);
    r.ground = ground_of(db::candidate_tags(box.tags_json));
    r.reason = box.operator_reason.value_or("");
    const bool in_group = box.propagation_group_id.has_value();
    // The order of these branches sets who is credited: the box's own decision, then its group,
    // then the page assertion. Testing the page first would credit an undecided group member to
    // the page's confirmation and leave its propagated flag unset.
    if (auto d = decisions.find(box.candidate_id); d != decisions.end()) {
      // A decision stored without provenance counts as the operator's own, so its row is not
      // marked propagated.
      const std::string provenance = d->second.provenance.value_or(db::OPERATOR);
      r.decided_at = d->second.created_at;
      if (provenance == db::OPERATOR) {
        r.decided_by = operator_named(d->second);
      } else {
        r.decided_by = operator_named(d->second) + ", through Select similar";
        r.propagated = true;
      }
    } else if (in_group) {
      r.decided_by = "Select similar, following its origin";
      // With no decision recorded for this box, its creation time stands in for the decision time.
      r.decided_at = box.created_at;
      r.propagated = true;
    } else if (auto a = assertions.find(box.page_id); a != assertions.end()) {
      // Detection proposed it; the operator let it stand when they made the page done.
      r.decided_by = operator_named(a->second) + ", confirming detection's proposal with the page";
      r.decided_at = a->second.created_at;
    } else {
      // Reached only with no decision, no group and no assertion on the page.
      r.decided_by = box.method == "manual" ? "The operator" : "Detection (not yet confirmed)";
      r.decided_at = box.created_at;
    }
    s.rows.push_back(std::move(r));
  }
  return s;
}

}  // namespace velloran::services
