// JobService, start-up healing: work a closed process left half done is
// settled before any request is served.
#include "services/job_service.h"

#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "services/detection_service.h"
#include "services/document_catalogue.h"
#include "services/matter_store.h"

namespace velloran::services {

namespace fs = std::filesystem;
namespace {

// Handed to mark_creation_failed, which stores it as the error message of the failed Matter.
constexpr const char* kInterrupted =
    "Creating this Matter was interrupted \u2014 Velloran closed before it finished, so it is incomplete. Delete "
    "it, then create it again.";
// Stored on each document that was still "detecting", next to the phase "detection".
constexpr const char* kDetectionInterrupted =
    "Detection was interrupted before this document finished \u2014 the app closed while it was running. Press "
    "Retry detection to detect it again.";

// Every Matter (archived or not) in `status`; nothing when they cannot be
// listed (logged), in which case a heal step leaves everything as it is.
std::optional<std::vector<std::string>> matters_in_status(MatterStore& store, const std::string& status) {
  // Archived and unarchived Matters are two separate listings. If the second one throws, the ids
  // already gathered from the first are dropped too, so a caller gets the full list or nullopt,
  // not a part of it. An empty list means that no Matter needs healing.
  std::vector<std::string> ids;
  try {
    for (bool archived : {false, true}) {
      for (const db::MatterRecord& r : store.jobs().list_jobs(status, archived, 100000, 0)) ids.push_back(r.job_id);
    }
  } catch (const std::exception& e) {
    log::warning("startup.heal_scan_failed", {{"status", status}, {"error", e.what()}});
    return std::nullopt;
  }
  return ids;
}

}  // namespace

// Lists the Matters still "indexing" before changing them, then marks each one failed. That status
// is written when a creation begins and replaced when it ends, so at start-up it points to a
// creation that did not finish. Documents are not touched, hence the 0 in the second place of the
// result.
JobService::Healed JobService::heal_interrupted_creation() {
  int64_t healed = 0;
  std::vector<db::MatterRecord> stuck;
  try {
    for (bool archived : {false, true}) {
      for (db::MatterRecord& r : store_.jobs().list_jobs(std::string("indexing"), archived, 100000, 0)) {
        stuck.push_back(std::move(r));
      }
    }
  } catch (const std::exception& e) {
    log::warning("creation.heal_scan_failed", {{"error", e.what()}});
    return {};
  }
  for (const db::MatterRecord& r : stuck) {
    const std::string id = r.job_id;
    // Each Matter has its own try, so one that cannot be written is logged and the rest are still
    // healed.
    try {
      mark_creation_failed(id, kInterrupted);
      ++healed;
      log::info("creation.interrupted_run_healed", {{"job_id", id}});
    } catch (const std::exception& e) {
      log::warning("creation.heal_failed", {{"job_id", id}, {"error", e.what()}});
    }
  }
  return {healed, 0};
}

void JobService::clear_detection_progress(const std::string& job_id) {
  store_.jobs().update_progress(job_id, 0, 0);
  store_.commit();
}

// Fails the documents first, in the Matter's own transaction, and moves the Matter out of
// "detecting" last. If the process closes in between, the next start finds the Matter again, has
// no documents left to fail, and completes the remaining writes.
JobService::Healed JobService::heal_interrupted_detection() {
  const std::optional<std::vector<std::string>> ids = matters_in_status(store_, "detecting");
  if (!ids) return {};
  int64_t healed = 0, failed_docs = 0;
  for (const std::string& id : *ids) {
    try {
      MatterRepos& m = store_.matter(id);
      int64_t failed_here = 0;
      {
        auto tx = m.transaction();
        for (const db::DocumentRecord& d : m.documents.list_by_status(id, "detecting")) {
          m.documents.update_status(d.document_id, db::DocumentStatus::kFailed, std::string(kDetectionInterrupted),
                                    std::string("detection"));
          ++failed_here;
        }
        tx.commit();
      }
      // The count is taken from the candidates stored so far, since the run did not reach its end
      // to write one.
      store_.jobs().update_counts(id, {.candidate_count = m.candidates.count_by_job(id)});
      store_.jobs().update_progress(id, 0, 0);
      store_.jobs().update_status(id, db::MatterStatus::kReview);
      store_.commit(id);
      ++healed;
      // Added after the last write, so a Matter whose healing threw part-way adds nothing to
      // either total.
      failed_docs += failed_here;
      log::info("detection.interrupted_run_healed", {{"job_id", id}, {"documents_failed", failed_here}});
    } catch (const std::exception& e) {
      log::warning("detection.heal_failed", {{"job_id", id}, {"error", e.what()}});
    }
  }
  return {healed, failed_docs};
}

// A run ends with its process. Outputs are written whole (renamed into place
// only when complete) and a document never leaves "reviewed" until its
// output is in, so the documents need nothing; only the Matter's status and
// progress tell of the run.
JobService::Healed JobService::heal_interrupted_redaction() {
  const std::optional<std::vector<std::string>> ids = matters_in_status(store_, "redacting");
  if (!ids) return {};
  int64_t healed = 0;
  for (const std::string& id : *ids) {
    try {
      // Decides the new status: with 0 documents unfinished the Matter is completed, with 1 or
      // more it goes back to review so the redaction can be run again.
      const int64_t remaining = unfinished_documents(store_.matter(id), id);
      store_.jobs().update_progress(id, 0, 0);
      store_.jobs().update_status(id, remaining == 0 ? db::MatterStatus::kCompleted : db::MatterStatus::kReview);
      store_.commit(id);
      ++healed;
      log::info("redaction.interrupted_run_healed", {{"job_id", id}, {"remaining", remaining}});
    } catch (const std::exception& e) {
      log::warning("redaction.heal_failed", {{"job_id", id}, {"error", e.what()}});
    }
  }
  return {healed, 0};
}

// Looks through the "outputs" and "exports" folders of each Matter's workspace and returns how
// many files it removed. File system errors go into error codes and end the walk concerned; they
// are not thrown.
int JobService::remove_partial_files() {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator matter(store_.workspace_root(), ec), end; !ec && matter != end; matter.increment(ec)) {
    for (const char* folder : {"outputs", "exports"}) {
      std::error_code walk;
      // This walk has its own error code, so a Matter without an "exports" folder skips this loop
      // while the outer loop goes on to the next one.
      for (fs::recursive_directory_iterator it(matter->path() / folder, walk), last; !walk && it != last;
           it.increment(walk)) {
        // Only files of ours: a link is never followed or removed.
        std::error_code kind;
        // The name must end in the suffix: "a.pdf.partial" is removed, "a.partial.pdf" stays.
        if (!fs::is_regular_file(it->symlink_status(kind)) || !it->path().filename().string().ends_with(".partial"))
          continue;
        std::error_code gone;
        // False when the file was already gone or could not be removed, so the total counts real
        // removals.
        if (fs::remove(it->path(), gone)) {
          ++removed;
          log::info("startup.partial_file_removed", {{"folder", folder}, {"file", it->path().filename().string()}});
        }
      }
    }
  }
  return removed;
}

}  // namespace velloran::services
