/*
 * Makes Matters from a folder of documents and later changes them: import, automatic detection,
 * retry of failed documents, cancelling and re-import. In the background path begin_folder_matter
 * surveys the folder and inserts the row, then finish_folder_matter imports and may go on to
 * detection; create_job does the import in one call. Both go through fill_folder_job, which needs
 * the creation claim registered beforehand and released afterwards. That claim carries the
 * operator's stop request, which is polled between files and ends the import with CreationStopped.
 * The registry holds status, counts and progress, while documents and pages live in each Matter's
 * own store.
 */
#include "services/job_service.h"

#include <chrono>

#include "common/clock.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/keep_awake.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/trash.h"
#include "db/schema.h"
#include "engine/adapter.h"
#include "ingestion/conversion.h"
#include "services/creation_progress.h"
#include "services/detection_service.h"
#include "services/documents_folder.h"
#include "services/duplicate_finder.h"
#include "services/matter_claims.h"
#include "services/matter_store.h"
#include "services/review_service.h"
#include "services/work_progress.h"

namespace velloran::services {

namespace fs = std::filesystem;
namespace {

constexpr const char* kFolderMissing = "That folder could not be found. Check the path and try again.";
constexpr const char* kNotAFolder = "That is a file, not a folder. Choose the folder that holds the documents.";

// Refuses, before anything is made, a source that is not a folder.
void require_folder(const fs::path& folder) {
  // The error-code overloads report a path that cannot be examined as a result, so what the caller
  // sees is MatterNotCreatableError and not a filesystem_error.
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  throw MatterNotCreatableError(fs::exists(folder, ec) ? kNotAFolder : kFolderMissing);
}
constexpr const char* kFolderPermission =
    "Velloran could not access that folder. On macOS, grant it access under System Settings \u2192 Privacy & "
    "Security \u2192 Files and Folders (or Full Disk Access), or move the PDFs to a folder outside "
    "Downloads/Desktop/Documents, then try again.";
constexpr const char* kFailedPartWay =
    "Creating this Matter failed part-way through, so it is incomplete. Delete it, then create it again.";
// Also a marker: reimport_source_folder compares a Matter's stored error message with this exact
// text before it clears the failure. After a change of wording, Matters that carry the old text
// would no longer match.
constexpr const char* kSourceVanished =
    "The source folder went missing while this Matter was being created, so some files never made it in. "
    "Reconnect the drive or put the folder back, then use \u201cCheck the folder again\u201d on the Matter to "
    "import what is missing. Nothing already imported or reviewed will be lost.";

// A delete reached the creation between two files.
struct CreationStopped {};

// Both codes are needed: POSIX systems report a refusal as EACCES or EPERM, and macOS privacy
// protection uses the latter.
bool permission_refused(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Words the refusal for a folder with nothing to import. Unreachable entries are named only if no
// other file was seen: 3 unreachable and 0 others gives the first message, while 3 unreachable and
// 2 unsupported gives the second, which speaks of the 2.
std::string nothing_to_import(const ingestion::FolderSurvey& s) {
  size_t others = s.convertible.size() + s.unsupported.size();
  if (!s.unreachable.empty() && others == 0) {
    return "No PDFs could be found in that folder: " + std::to_string(s.unreachable.size()) +
           " file(s) or folder(s) in it could not be reached. On Windows this is usually a location too long for "
           "Windows to open \u2014 move the folder nearer the top of the drive and try again.";
  }
  if (others > 0) {
    return "No PDFs were found in that folder, and none of its " + std::to_string(others) +
           " other file(s) is a format Velloran can import.";
  }
  return "No PDF files were found in that folder.";
}

// The warning a repaired PDF carries for the pages its repair could not
// bring back: they render blank, so the operator must know before relying on
// the document, and is told what to do about it.
ingestion::ConversionWarning lost_pages_warning(const std::vector<int>& pages) {
  const std::string list = listed_in_words(pages);
  const bool one = pages.size() == 1;
  return {"This file was damaged and has been repaired, but " + std::string(one ? "page " : "pages ") + list +
              (one ? " could not be read and shows" : " could not be read and show") +
              " blank. Ask for a complete copy of the file.",
          "action_required"};
}

// The first cause that applies wins. With 2 unreadable PDFs and 3 failed conversions the message
// speaks of the 2 PDFs alone, because access to the folder is what the operator can put right.
std::string no_documents_reason(size_t unreadable_pdfs, size_t failures_and_unsupported) {
  if (unreadable_pdfs > 0) {
    return "Found " + std::to_string(unreadable_pdfs) +
           " PDF file(s) in that folder, but none could be read. On macOS, grant Velloran access to the folder "
           "under System Settings \u2192 Privacy & Security \u2192 Files and Folders (or move the files out of a "
           "protected location such as Downloads/Desktop or a removable drive), then try again.";
  }
  if (failures_and_unsupported > 0) {
    return "No PDFs were found in that folder. " + std::to_string(failures_and_unsupported) +
           " other file(s) are not a supported format or could not be converted to PDF \u2014 see the details.";
  }
  return "No PDF files were found in that folder.";
}

// What did not make it in, in order: unsupported files, failed
// conversions, unreadable PDFs, unreachable entries; capped.
Json excluded_records(const ingestion::FolderSurvey& survey, const std::vector<ingestion::FailedConversion>& failed,
                      const Json& unreadable) {
  Json excluded = Json::array();
  for (const std::string& name : survey.unsupported) excluded.push_back(ingestion::unsupported_record(name));
  for (const auto& f : failed) {
    excluded.push_back(
        Json{{"filename", f.original_filename}, {"format", f.file_format}, {"kind", "failed"}, {"detail", f.reason}});
  }
  for (const Json& r : unreadable) excluded.push_back(r);
  for (const Json& r : survey.unreachable) excluded.push_back(r);
  return ingestion::cap_excluded_files(excluded);
}

}  // namespace

const std::set<std::string>& convertible_extensions() { return ingestion::SUPPORTED_NON_PDF_FORMATS(); }

// Keeps the claim in creating_ for as long as the creation runs; unregister_creation gives it up
// by erasing the entry. The claim is taken before registry_mu_ is locked, so that lock covers just
// the change to the map.
void JobService::register_creation(const std::string& job_id) {
  // A fresh id: its creation claim cannot be held already.
  MatterClaims::Claim claim = claims_.try_claim(job_id, MatterWork::kCreation);
  std::lock_guard<std::mutex> lock(registry_mu_);
  creating_[job_id] = std::move(claim);
}

// Creates the row, its "indexing" status and its progress of 0 out of work in one transaction, so
// no reader finds the Matter in another state. If the process ends after the commit,
// heal_interrupted_creation recognises the Matter by that status.
std::string JobService::insert_indexing_matter(const db::NewJob& job, int64_t work) {
  auto& jobs = store_.jobs();
  auto tx = store_.registry().conn->transaction();
  const std::string job_id = jobs.create(job).job_id;
  jobs.update_status(job_id, db::MatterStatus::kIndexing);
  jobs.update_progress(job_id, 0, work);
  tx.commit();
  // Registered after the commit, so an insert that throws leaves no claim behind.
  register_creation(job_id);
  return job_id;
}

// Erasing an id that is not there does nothing, so an error path may call this again. create_job
// does so when the duplicate search throws after the claim was already released.
void JobService::unregister_creation(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(registry_mu_);
  creating_.erase(job_id);
}

// Leaves a request and does not wait: fill_folder_job sees it at its next check and unwinds by
// throwing CreationStopped.
bool JobService::request_stop(const std::string& job_id) { return claims_.request_stop(job_id, MatterWork::kCreation); }

// Reads the row back after a write, so callers return what is stored and not a stale copy. A
// Matter deleted in the meantime ends in a ValueError.
db::MatterRecord JobService::reread(const std::string& job_id) {
  auto row = store_.jobs().get(job_id);
  if (!row) {
    log::warning("job.vanished_during_write", {{"job_id", job_id}});
    throw ValueError(kMatterVanishedMessage);
  }
  return std::move(*row);
}

// Shared by the background creation and the start-up healing. A Matter that has been deleted is
// left alone without an error, and progress is reset before the status changes so that a failed
// Matter does not show a half-filled bar.
void JobService::mark_creation_failed(const std::string& job_id, const std::string& message) {
  auto& jobs = store_.jobs();
  if (!jobs.get(job_id)) return;
  jobs.update_progress(job_id, 0, 0);
  jobs.update_status(job_id, db::MatterStatus::kFailed, message);
  store_.commit(job_id);
}

void JobService::discard_stopped(const std::string& job_id) {
  // Out of the registry first, so the delete removes the Matter instead of
  // only setting the flag again. The work stopped between two files: nothing
  // writes to the workspace any more.
  unregister_creation(job_id);
  // ValueError is taken to mean that the Matter is gone, which is the wanted end. Other errors
  // pass to the caller.
  try {
    delete_job(job_id);
  } catch (const ValueError&) {
    // already gone
  }
  log::info("job.creation_stopped_and_deleted", {{"job_id", job_id}});
}

// The quick first half of a background creation. All refusals come before the insert, so a refused
// request leaves no Matter behind. The survey is returned with the record so that
// finish_folder_matter can import from it without walking the folder again.
std::pair<db::MatterRecord, ingestion::FolderSurvey> JobService::begin_folder_matter(const NewFolderMatter& request) {
  fs::path folder = expand_user(request.source_path);
  require_folder(folder);
  ingestion::FolderSurvey survey;
  try {
    survey = ingestion::survey_folder(folder, convertible_extensions());
  } catch (const fs::filesystem_error& e) {
    if (permission_refused(e.code())) {
      log::warning("job.survey_permission_denied");
      throw MatterNotCreatableError(kFolderPermission);
    }
    throw MatterNotCreatableError("Velloran could not read that folder (" + ingestion::error_kind_name(e.code()) +
                                  ").");
  }
  // Unsupported files alone do not make a Matter: at least one PDF or one convertible file is
  // required.
  if (survey.pdfs.empty() && survey.convertible.empty()) throw MatterNotCreatableError(nothing_to_import(survey));

  db::NewJob job;
  job.job_type = request.job_type;
  job.source_mode = "local_folder";
  job.source_path = folder.string();
  job.review_mode = request.review_mode;
  job.detection_policy = request.detection_policy;
  job.matter_name = request.matter_name;
  job.matter_description = request.matter_description;
  if (request.subject && !request.subject->empty()) job.subject = request.subject->to_json();
  job.received_date = request.received_date;
  // Fixes the total the progress runs towards. fill_folder_job works out its own total from the
  // same survey and, for a "local_folder" Matter, the same formats, so the two agree.
  const size_t work = survey.work(convertible_extensions());
  const std::string job_id = insert_indexing_matter(job, static_cast<int64_t>(work));
  log::info(
      "job.creation_started",
      {{"job_id", job_id}, {"files", work}, {"pdfs", survey.pdfs.size()}, {"convertibles", survey.convertible.size()}});
  return {reread(job_id), std::move(survey)};
}

// The slow second half. The inner try covers the import, where an error marks the Matter failed;
// the outer one covers what follows, where an error is logged and the finished import keeps its
// status. Being noexcept, it reports through the Matter's status and the log.
void JobService::finish_folder_matter(const std::string& job_id, const ingestion::FolderSurvey& survey,
                                      const std::optional<Json>& detect) noexcept {
  try {
    // Lives until the function returns, so it covers the detection run as well as the import.
    KeepAwake awake("creating a Matter");
    MatterView result;
    try {
      auto row = store_.jobs().get(job_id);
      std::string folder = row && row->source_path ? *row->source_path : survey.folder.string();
      result = fill_folder_job(job_id, folder, survey, true);
      // The import is over here, so the creation claim is released before detection or the
      // duplicate search begins.
      unregister_creation(job_id);
    } catch (const CreationStopped&) {
      discard_stopped(job_id);
      return;
    } catch (const std::exception& e) {
      // Released on this path too; otherwise the failed Matter would keep its creation claim.
      unregister_creation(job_id);
      log::error("job.creation_failed", {{"job_id", job_id}, {"error", e.what()}});
      mark_creation_failed(job_id, kFailedPartWay);
      return;
    }
    // Detection finds the copies at its end; without it they are found now.
    if (begin_detection_after_creation(result, detect)) {
      run_detection_after_creation(job_id, *detect);
    } else {
      duplicates_.refresh(job_id, std::nullopt);
    }
  } catch (const std::exception& e) {
    log::error("job.after_creation_failed", {{"job_id", job_id}, {"error", e.what()}});
  } catch (...) {
    log::error("job.after_creation_failed", {{"job_id", job_id}});
  }
}

// Starts detection when at least one value in the request is the boolean true: {"detect_pii":
// true} does, {"detect_pii": "yes"} or an absent request does not. The Matter must also read
// "created" and hold documents, which keeps out failed imports. On true, the caller's view has
// been refreshed to the new status.
bool JobService::begin_detection_after_creation(MatterView& created, const std::optional<Json>& detect) {
  bool wanted = false;
  if (detect && detect->is_object()) {
    for (const auto& [k, v] : detect->items()) wanted = wanted || (v.is_boolean() && v.get<bool>());
  }
  if (!wanted || created.matter.status != "created" || created.matter.document_count <= 0) return false;
  const std::string job_id = created.matter.job_id;
  // Written before the run itself begins, so a process that closes in between leaves a "detecting"
  // Matter that heal_interrupted_detection will find.
  store_.jobs().update_status(job_id, db::MatterStatus::kDetecting);
  clear_detection_progress(job_id);
  created.matter = reread(job_id);
  return true;
}

// Starts from the policy stored with the Matter and replaces three switches with the request's
// values. An error is logged here and not passed on, so the finished creation stands.
void JobService::run_detection_after_creation(const std::string& job_id, const Json& detect) noexcept {
  try {
    auto row = store_.jobs().get(job_id);
    if (!row) return;
    DetectionService& detection = detection_;
    engine::DetectionPolicy policy = detection.policy_from_job(*row);
    // A key that is absent or not a boolean counts as off, even if the stored policy had that
    // switch on.
    auto flag = [&](const char* key) {
      return detect.contains(key) && detect[key].is_boolean() && detect[key].get<bool>();
    };
    policy.detect_signatures = flag("detect_signatures");
    policy.detect_pii = flag("detect_pii");
    policy.detect_credentials = flag("detect_credentials");
    detection.run_detection(job_id, policy);
    log::info("detection.after_creation_completed", {{"job_id", job_id}});
  } catch (const std::exception& e) {
    log::error("detection.after_creation_failed", {{"job_id", job_id}, {"error", e.what()}});
  }
}

// Takes a list of the failed documents and their phases first, because the retries change the very
// statuses it is built from. Each document then ends as recovered or as an error, so the recovered
// counts and the errors add up to the number failed.
JobService::Recovery JobService::recover_all_failed(const std::string& job_id) {
  store_.require_job(job_id);
  std::vector<std::pair<std::string, std::string>> failed;  // document id, phase
  for (const DocumentSummary& d : documents(job_id)) {
    if (d.status == db::DocumentStatus::kFailed) failed.emplace_back(d.document_id, d.failure_phase());
  }
  int64_t detection_total = 0;
  // Counted ahead so each detection retry can be given its place in the whole. For the phases
  // detection, redaction, detection the total is 2 and the two detection retries get positions 0
  // and 1.
  for (const auto& [id, phase] : failed) detection_total += phase == "detection";
  int64_t detection_recovered = 0, redaction_recovered = 0, errors = 0, k = 0;
  for (const auto& [id, phase] : failed) {
    try {
      if (phase == "detection") {
        // k moves on before the call runs, so a retry that throws still uses up its position.
        detection_.retry_failed_detection(job_id, id, k++, detection_total);
        ++detection_recovered;
      } else {
        review_.retry_failed_document(job_id, id);
        ++redaction_recovered;
      }
    } catch (const std::exception& e) {
      ++errors;
      log::warning("recover_all_failed.doc_error", {{"document_id", id}, {"error", e.what()}});
    }
  }
  log::info("recover_all_failed.done", {{"job_id", job_id},
                                        {"failed", failed.size()},
                                        {"detection_recovered", detection_recovered},
                                        {"redaction_recovered", redaction_recovered},
                                        {"errors", errors}});
  return {static_cast<int64_t>(failed.size()), detection_recovered, redaction_recovered, errors};
}

// Creates and fills a Matter before returning. Unlike the background path, a folder without usable
// documents ends as "completed" with a reason in the view, not as failed, and detection is not
// started.
MatterView JobService::create_job(const NewFolderMatter& request, const std::string& source_mode,
                                  const std::optional<std::string>& source_id) {
  // A folder that is not there is refused as on the background path, not
  // made into an empty Matter that reads "completed".
  if (source_mode == "local_folder") require_folder(expand_user(request.source_path));
  db::NewJob job;
  job.job_type = request.job_type;
  job.source_mode = source_mode;
  // The expanded path is what gets stored, so the import below and a later re-import start from
  // the same full path.
  job.source_path = expand_user(request.source_path);
  job.source_id = source_id;
  job.review_mode = request.review_mode;
  job.detection_policy = request.detection_policy;
  job.matter_name = request.matter_name;
  job.matter_description = request.matter_description;
  if (request.subject && !request.subject->empty()) job.subject = request.subject->to_json();
  job.received_date = request.received_date;
  std::string job_id = store_.jobs().create(job).job_id;
  log::info("job.created", {{"job_id", job_id}});
  register_creation(job_id);
  try {
    MatterView result = fill_folder_job(job_id, *job.source_path, std::nullopt, false);
    unregister_creation(job_id);
    duplicates_.refresh(job_id, std::nullopt);
    return result;
  } catch (const CreationStopped&) {
    discard_stopped(job_id);
    // The Matter has been deleted, so there is no view to return and the caller is told it
    // vanished.
    throw ValueError(kMatterVanishedMessage);
  } catch (...) {
    // Whatever was thrown, the claim is released first and the error then goes on to the caller
    // unchanged.
    unregister_creation(job_id);
    throw;
  }
}

// Imports in a fixed order: survey, index PDFs, convert other files, store documents, and finally
// write counts and status. A stop leaves by CreationStopped; a failed survey or index is written
// as the Matter's status and returned as an ordinary view, so callers must look at the status. The
// background flag decides how an import without documents ends.
MatterView JobService::fill_folder_job(const std::string& job_id, const std::string& folder_text,
                                       const std::optional<ingestion::FolderSurvey>& given, bool background) {
  // The operator's Stop, asked through the Matter's creation claim.
  MatterClaims& claims = claims_;
  const auto stopped = [&claims, &job_id] { return claims.stop_requested(job_id, MatterWork::kCreation); };
  auto& jobs = store_.jobs();
  const fs::path folder(folder_text);
  const fs::path workspace = store_.job_workspace(job_id);
  // Needed for create_job, whose new row has not been given this status yet; a background Matter
  // already has it.
  jobs.update_status(job_id, db::MatterStatus::kIndexing);
  auto row = store_.jobs().get(job_id);
  const bool converting = row && row->source_mode == "local_folder";
  // Other source modes get an empty set, so neither the progress total nor the conversion step
  // below is given a format to convert.
  const std::set<std::string> converts = converting ? convertible_extensions() : std::set<std::string>{};

  ingestion::FolderSurvey survey;
  if (given) {
    survey = *given;
  } else {
    try {
      survey = ingestion::survey_folder(folder, convertible_extensions());
    } catch (const fs::filesystem_error& e) {
      if (permission_refused(e.code())) {
        jobs.update_status(job_id, db::MatterStatus::kFailed, std::string(kFolderPermission));
        return MatterView{reread(job_id)};
      }
      // A folder that is missing or is not a folder does not fail here. It becomes an empty survey
      // and ends in the branch for no documents further down.
      if (e.code() != std::errc::no_such_file_or_directory && e.code() != std::errc::not_a_directory) {
        jobs.update_status(job_id, db::MatterStatus::kFailed, std::string(e.what()));
        return MatterView{reread(job_id)};
      }
      survey = ingestion::FolderSurvey{folder, {}, {}, {}, Json::array()};
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  // One total for both phases: indexing and conversion each tick once per file on the same
  // counter.
  CreationProgress progress(jobs, job_id, static_cast<int64_t>(survey.work(converts)));
  // The file being read or converted, for the operator waiting on a big one.
  WorkProgress& work = work_progress_;
  // Bound to this call, so it ends on each way out, a thrown CreationStopped included.
  WorkProgress::Scope work_scope(work, job_id);
  // Builds the callback for one phase. It holds references to this function's locals, so it must
  // not outlive the call; it is handed to the indexing and conversion steps, which run within it.
  const auto working_on = [&work, &job_id](const char* phase) {
    return [&work, &job_id, phase](const fs::path& file) {
      work.set(job_id, {.phase = phase, .filename = file.filename().string()});
    };
  };
  Json unreadable = Json::array();
  std::vector<engine::DocumentInfo> indexed;
  try {
    engine::IndexOptions options;
    options.pdf_paths = survey.pdfs;
    options.on_file_start = working_on("indexing");
    options.on_file = [&progress] { progress.tick(); };
    options.failures = &unreadable;
    options.should_stop = stopped;
    indexed = adapter_.create_job_index(folder, options);
  } catch (const std::exception& e) {
    // The error ends as a "failed" status, not as an exception. The caller then carries on
    // normally, and begin_detection_after_creation declines because the status is not "created".
    jobs.update_status(job_id, db::MatterStatus::kFailed, std::string(e.what()));
    return MatterView{reread(job_id)};
  }
  // A stopped index may hold only some of the files. Without this check that partial list would be
  // stored as if it were the whole folder.
  if (stopped()) throw CreationStopped{};
  const auto t1 = std::chrono::steady_clock::now();

  ingestion::FolderConversionResult conversion = ingestion::convert_files(
      survey.converted_by(converts), folder, workspace / "converted",
      {.on_file_start = working_on("converting"), .on_file = [&progress] { progress.tick(); }, .should_stop = stopped});
  // The converter was given convertible files alone, so the unsupported ones are added from the
  // survey for the summary.
  conversion.skipped = survey.unsupported;
  if (stopped()) throw CreationStopped{};
  progress.finish();
  const auto t2 = std::chrono::steady_clock::now();

  Json summary;
  // Stays null for a folder of PDFs only, and the null is what later keeps the summary out of both
  // summaries_ and the view.
  if (!conversion.documents.empty() || !conversion.failed.empty() || !conversion.skipped.empty()) {
    Json failed = Json::array();
    for (const auto& f : conversion.failed) failed.push_back(f.to_json());
    summary = Json{{"converted", conversion.documents.size()}, {"failed", failed}, {"unsupported", conversion.skipped}};
  }

  Json excluded = excluded_records(survey, conversion.failed, unreadable);
  // Skipped when empty, as a new Matter has no earlier list to replace. reimport_source_folder
  // writes the list even when empty, for the opposite reason.
  if (!excluded.empty()) jobs.set_excluded_files(job_id, excluded);
  if (!summary.is_null()) {
    // Kept before the final status is written: whoever sees the Matter
    // created also sees what its conversion did.
    std::lock_guard<std::mutex> lock(registry_mu_);
    summaries_[job_id] = summary;
  }

  // Adds to the stored record what only this run knows, so both remaining ways out return the same
  // details.
  auto with_extras = [&](db::MatterRecord row) {
    MatterView result;
    result.matter = std::move(row);
    result.excluded_files = excluded;
    if (!summary.is_null()) result.conversion_summary = summary;
    return result;
  };

  if (indexed.empty() && conversion.documents.empty()) {
    std::string reason = no_documents_reason(unreadable.size(), conversion.failed.size() + survey.unsupported.size());
    log::info("job.no_documents", {{"job_id", job_id}});
    // A background creation has already returned its Matter to the operator, so the reason is
    // stored with a failed status. The direct path completes the Matter and carries the reason in
    // the returned view.
    if (background) {
      mark_creation_failed(job_id, reason);
    } else {
      jobs.update_progress(job_id, 0, 0);
      jobs.update_status(job_id, db::MatterStatus::kCompleted);
    }
    MatterView result = with_extras(reread(job_id));
    result.no_documents_reason = reason;
    return result;
  }

  MatterRepos& m = store_.matter(job_id);
  const int64_t page_total = insert_documents(m, job_id, indexed, conversion.documents);
  // The last point at which a stop is honoured. The documents are already stored, but
  // discard_stopped deletes the whole Matter.
  if (stopped()) throw CreationStopped{};

  std::error_code ec;
  bool something_missing = !conversion.failed.empty() || !unreadable.empty() || !survey.unreachable.empty();
  const int64_t documents = static_cast<int64_t>(indexed.size() + conversion.documents.size());
  {
    // One commit: a reader never sees the Matter created without its counts.
    auto tx = store_.registry().conn->transaction();
    jobs.update_counts(job_id, {.document_count = documents, .page_count = page_total});
    jobs.update_progress(job_id, 0, 0);
    // A vanished folder counts only if something was left out. If 10 of 50 files could not be read
    // and the folder is gone, the Matter fails with kSourceVanished; if all 50 made it in, it is
    // created. With the folder still there, the 10 are listed as excluded and the Matter is
    // created too.
    if (!fs::exists(folder, ec) && something_missing) {
      log::warning("job.source_folder_vanished", {{"job_id", job_id}});
      jobs.update_status(job_id, db::MatterStatus::kFailed, std::string(kSourceVanished));
    } else {
      jobs.update_status(job_id, db::MatterStatus::kCreated);
    }
    tx.commit();
  }
  store_.commit(job_id);
  const auto t3 = std::chrono::steady_clock::now();
  // Rounds to a tenth of a second: 2.34 s becomes 23.4, then 23, then 2.3.
  auto secs = [](auto a, auto b) { return std::round(std::chrono::duration<double>(b - a).count() * 10) / 10; };
  log::info("job.indexed", {{"job_id", job_id},
                            {"documents", documents},
                            {"pages", page_total},
                            {"indexing_s", secs(t0, t1)},
                            {"converting_s", secs(t1, t2)},
                            {"persisting_s", secs(t2, t3)}});
  return with_extras(reread(job_id));
}

// Stores documents with their page rows in one transaction, so an error part-way leaves none of
// this batch. Used by the first import and by re-import; the returned total covers this batch
// alone, which is why re-import counts the stored pages instead.
int64_t JobService::insert_documents(MatterRepos& m, const std::string& job_id,
                                     const std::vector<engine::DocumentInfo>& indexed,
                                     const std::vector<ingestion::ConvertedDocument>& converted) {
  int64_t page_total = 0;
  auto tx = m.transaction();
  for (const engine::DocumentInfo& info : indexed) {
    std::string doc_id = m.documents.create(job_id, info).document_id;
    if (!info.unreadable_pages.empty())
      m.documents.set_conversion_warnings(doc_id, Json::array({lost_pages_warning(info.unreadable_pages).to_json()}));
    // Page numbers start at 1: a document of 3 pages gets rows 1, 2 and 3.
    for (int64_t p = 1; p <= info.page_count; ++p) m.pages.create(doc_id, p, 0, 0);
    page_total += info.page_count;
  }
  for (const ingestion::ConvertedDocument& c : converted) {
    db::NewDocument d;
    d.filename = c.original_filename;
    d.source_path = c.converted_path.string();
    d.source_hash = c.sha256;
    d.file_size_bytes = c.file_size_bytes;
    d.page_count = c.page_count;
    d.source_type = "local";
    // source_path names the converted PDF, so the original's format and path are packed into
    // source_id. reimport_source_folder unpacks them to recognise the original file; without a
    // path it has to fall back on the file name.
    d.source_id = db::ConvertedSource{c.original_format, c.original_path.empty()
                                                             ? std::nullopt
                                                             : std::optional<std::string>(c.original_path.string())}
                      .to_source_id();
    std::string doc_id = m.documents.create_from_params(job_id, d).document_id;
    if (!c.warnings.empty()) {
      Json warnings = Json::array();
      for (const auto& w : c.warnings) warnings.push_back(w.to_json());
      m.documents.set_conversion_warnings(doc_id, warnings);
    }
    // A converted document always has at least one page row.
    const int64_t pages = std::max<int64_t>(1, c.page_count);
    for (int64_t p = 1; p <= pages; ++p) m.pages.create(doc_id, p, 0, 0);
    page_total += c.page_count;
  }
  tx.commit();
  return page_total;
}

// Refuses a Matter that is already completed or cancelled; any other status, "failed" included,
// can be cancelled. The record returned is read back after the commit.
db::MatterRecord JobService::cancel_job(const std::string& job_id) {
  std::optional<db::MatterRecord> row = store_.require_job(job_id);
  const std::string status = row->status;
  if (status == "completed" || status == "cancelled") throw ValueError("Job " + job_id + " is already " + status);
  store_.jobs().update_status(job_id, db::MatterStatus::kCancelled);
  store_.commit();
  log::info("job.cancelled", {{"job_id", job_id}});
  return reread(job_id);
}

// Adds files that are in the source folder but not yet in the Matter, and leaves the existing
// documents as they are, even those whose file is gone. A missing folder is an expected answer,
// returned with a message, while a Matter made from another kind of source is refused with an
// error.
JobService::Reimport JobService::reimport_source_folder(const std::string& job_id) {
  std::optional<db::MatterRecord> row = store_.require_job(job_id);
  std::string mode = row->source_mode;
  // An empty mode is let through and treated as a local folder.
  if (!mode.empty() && mode != "local_folder") {
    throw ValueError(
        "Re-import reads the source folder a Matter was made from, and this Matter did not come from one.");
  }
  const std::string folder_text = expand_user(row->source_path.value_or(""));
  std::error_code ec;
  if (folder_text.empty() || !fs::is_directory(folder_text, ec)) {
    Reimport missing;
    missing.missing_folder = folder_text;
    missing.message = folder_text + " is not there. Reconnect the drive or put the folder back, then check again.";
    return missing;
  }
  const fs::path folder(folder_text);
  ingestion::FolderSurvey survey = ingestion::survey_folder(folder, convertible_extensions());

  MatterRepos& m = store_.matter(job_id);
  std::set<std::string> known_paths, known_names;
  bool name_matched_only = false;
  for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
    known_names.insert(d.filename);
    std::optional<std::string> path = d.source_path;
    // For a converted document the path to compare is the original's, since the survey lists
    // originals and not the PDFs in the workspace.
    if (auto converted = db::ConvertedSource::from_source_id(d.source_id.value_or(""))) {
      path = converted->original_path;
    }
    if (path && !path->empty()) {
      known_paths.insert(normalised_path(*path));
    } else {
      // One document without a path is enough to turn on matching by file name for the whole run.
      // The result carries this flag so the caller can tell that the comparison was looser.
      name_matched_only = true;
    }
  }
  // Both sides go through normalised_path, so two spellings of one location compare as equal.
  auto already_in = [&](const fs::path& p) {
    return known_paths.count(normalised_path(p.string())) ||
           (name_matched_only && known_names.count(p.filename().string()));
  };
  std::vector<fs::path> new_pdfs, new_convertible;
  for (const auto& p : survey.pdfs) {
    if (!already_in(p)) new_pdfs.push_back(p);
  }
  for (const auto& p : survey.convertible) {
    if (!already_in(p)) new_convertible.push_back(p);
  }
  Json unreadable = Json::array();
  engine::IndexOptions options;
  // A file that failed earlier was not stored as a document, so it counts as new and is tried
  // again here.
  options.pdf_paths = new_pdfs;
  options.failures = &unreadable;
  std::vector<engine::DocumentInfo> indexed = adapter_.create_job_index(folder, options);
  ingestion::FolderConversionResult conversion =
      ingestion::convert_files(new_convertible, folder, store_.job_workspace(job_id) / "converted");
  insert_documents(m, job_id, indexed, conversion.documents);

  // Rebuilt from the survey of the whole folder plus this attempt's failures, then written over
  // the old list, so a file that has now made it in drops off it.
  Json excluded = excluded_records(survey, conversion.failed, unreadable);
  store_.jobs().set_excluded_files(job_id, excluded);

  std::set<std::string> present;
  for (const auto& p : survey.pdfs) present.insert(normalised_path(p.string()));
  for (const auto& p : survey.convertible) present.insert(normalised_path(p.string()));
  int64_t missing_now = 0;
  // Counts known files the folder no longer holds: with a, b and c known and a, b and d present,
  // the answer is 1. Documents without a path are not in known_paths and are left out.
  for (const auto& p : known_paths) missing_now += present.count(p) ? 0 : 1;

  std::vector<db::DocumentRecord> docs = m.documents.list_by_job(job_id);
  int64_t pages = 0;
  for (const auto& [doc, n] : m.pages.page_counts_by_job(job_id)) pages += n;
  // Both counts come from the stored rows, old and new together, and not from adding this batch to
  // the former numbers.
  store_.jobs().update_counts(job_id, {.document_count = static_cast<int64_t>(docs.size()), .page_count = pages});
  int64_t still_failed = 0;
  for (const Json& r : excluded) still_failed += r.value("kind", "") == "failed" ? 1 : 0;
  bool cleared = false;
  auto current = store_.jobs().get(job_id);
  // Clears the failure only when it came from a vanished source folder and no record of kind
  // "failed" remains. A Matter that failed for another reason keeps its status and message, even
  // if files were added.
  if (current && current->status == "failed" && current->error_message == std::string(kSourceVanished) &&
      still_failed == 0) {
    store_.jobs().update_status(job_id, db::MatterStatus::kCreated);
    cleared = true;
    log::info("job.creation_failure_cleared", {{"job_id", job_id}});
  }
  store_.commit(job_id);
  // Files added by this run, whereas the document and page counts returned below cover the whole
  // Matter.
  const int64_t added = static_cast<int64_t>(indexed.size() + conversion.documents.size());
  log::info("job.reimported", {{"job_id", job_id}, {"added", added}, {"missing_now", missing_now}});
  Reimport done;
  done.added_pdfs = static_cast<int64_t>(indexed.size());
  done.added_converted = static_cast<int64_t>(conversion.documents.size());
  done.still_failed = still_failed;
  done.excluded_total = static_cast<int64_t>(excluded.size());
  done.missing_now = missing_now;
  done.name_matched_only = name_matched_only;
  done.cleared_failure = cleared;
  done.document_count = static_cast<int64_t>(docs.size());
  done.page_count = pages;
  return done;
}

}  // namespace velloran::services
