// JobService, start-up healing: work a closed process left half done is
// settled before any request is served.
#include "services/job_service.h"

#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "services/detection_service.h"
#include "services/service_container.h"

namespace velloran::services {

namespace fs = std::filesystem;
namespace {

constexpr const char* kInterrupted =
    "Creating this Matter was interrupted \u2014 Velloran closed before it finished, so it is incomplete. Delete "
    "it, then create it again.";
constexpr const char* kDetectionInterrupted =
    "Detection was interrupted before this document finished \u2014 the app closed while it was running. Press "
    "Retry detection to detect it again.";
}  // namespace

Json JobService::heal_interrupted_creation() {
  int64_t healed = 0;
  std::vector<db::Row> stuck;
  try {
    for (bool archived : {false, true}) {
      for (db::Row& r : container_.jobs().list_jobs(std::string("indexing"), archived, 100000, 0)) {
        stuck.push_back(std::move(r));
      }
    }
  } catch (const std::exception& e) {
    log::warning("creation.heal_scan_failed", {{"error", e.what()}});
    return Json{{"jobs_healed", 0}};
  }
  for (const db::Row& r : stuck) {
    const std::string id = r.text("job_id");
    try {
      mark_creation_failed(id, kInterrupted);
      ++healed;
      log::info("creation.interrupted_run_healed", {{"job_id", id}});
    } catch (const std::exception& e) {
      log::warning("creation.heal_failed", {{"job_id", id}, {"error", e.what()}});
    }
  }
  return Json{{"jobs_healed", healed}};
}

void JobService::clear_detection_progress(const std::string& job_id) {
  container_.jobs().update_progress(job_id, 0, 0);
  container_.commit();
}

Json JobService::heal_interrupted_detection() {
  std::vector<std::string> ids;
  try {
    for (bool archived : {false, true}) {
      for (const db::Row& r : container_.jobs().list_jobs(std::string("detecting"), archived, 100000, 0)) {
        ids.push_back(r.text("job_id"));
      }
    }
  } catch (const std::exception& e) {
    log::warning("detection.heal_scan_failed", {{"error", e.what()}});
    return Json{{"jobs_healed", 0}, {"documents_failed", 0}};
  }
  int64_t healed = 0, failed_docs = 0;
  for (const std::string& id : ids) {
    try {
      MatterRepos& m = container_.matter(id);
      int64_t failed_here = 0;
      {
        auto tx = m.transaction();
        for (const db::Row& d : m.documents.list_by_status(id, "detecting")) {
          m.documents.update_status(d.text("document_id"), db::DocumentStatus::kFailed,
                                    std::string(kDetectionInterrupted), std::string("detection"));
          ++failed_here;
        }
        tx.commit();
      }
      container_.jobs().update_counts(id, {.candidate_count = m.candidates.count_by_job(id)});
      container_.jobs().update_progress(id, 0, 0);
      container_.jobs().update_status(id, db::MatterStatus::kReview);
      container_.commit(id);
      ++healed;
      failed_docs += failed_here;
      log::info("detection.interrupted_run_healed", {{"job_id", id}, {"documents_failed", failed_here}});
    } catch (const std::exception& e) {
      log::warning("detection.heal_failed", {{"job_id", id}, {"error", e.what()}});
    }
  }
  return Json{{"jobs_healed", healed}, {"documents_failed", failed_docs}};
}

}  // namespace velloran::services
