// Matters made from folders: the one-call creation, the quick and slow
// halves of a background creation (progress "n of m files", a stop flag, the
// computer kept awake), the Matter list, and the start-up healing of
// creations a closed process left unfinished.
//
// The creation registry (Matters being created, and the summaries of
// background creations) is shared by all threads under one lock, never held
// across I/O.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "db/sqlite.h"
#include "engine_types/data_subject.h"
#include "engine_types/types.h"
#include "ingestion/conversion.h"
#include "ingestion/folder_survey.h"
#include "ingestion/handoff_bundle.h"
#include "services/document_catalogue.h"
#include "services/matter_claims.h"
#include "services/repos.h"
#include "services/work_progress.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class ReviewService;
class DuplicateFinder;
class DetectionService;
class WorkProgress;
class MatterClaims;

inline constexpr const char* kMatterVanishedMessage =
    "That Matter was deleted while it was being set up, so there is nothing left to open. Nothing else was "
    "affected.";

// The extension classes Matter creation converts; their union equals the
// converters' registry.
const std::set<std::string>& convertible_extensions();

struct NewFolderMatter {
  std::string source_path;
  std::string job_type = "redaction";
  std::string review_mode = "all_pages";
  std::optional<Json> detection_policy;  // an object, or nothing
  std::optional<std::string> matter_name;
  std::optional<std::string> matter_description;
  std::optional<engine::DataSubject> subject;  // whose request it is, when the operator says
  std::optional<std::string> received_date;    // YYYY-MM-DD, checked by the caller
};

// What a Matter made from a handoff bundle is called and described.
struct NewHandoffMatter {
  std::string bundle_path;
  std::optional<std::string> matter_name;
  std::optional<std::string> matter_description;
};

// A Matter as creation and a read answer it: its row, and what creation
// recorded beside it.
struct MatterView {
  db::MatterRecord matter;
  // The files left out, as recorded; none when creation failed before it
  // knew them.
  std::optional<Json> excluded_files;
  // What the conversions did, kept by this process for the Matters it made.
  std::optional<Json> conversion_summary;
  // Set when creation found nothing it could read: why.
  std::optional<std::string> no_documents_reason;
};

class JobService {
 public:
  JobService(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims, WorkProgress& work_progress,
             DetectionService& detection, ReviewService& review, DuplicateFinder& duplicates)
      : store_(store),
        adapter_(adapter),
        claims_(claims),
        work_progress_(work_progress),
        detection_(detection),
        review_(review),
        duplicates_(duplicates) {}

  // The one-call path: the row, the fill, the creation result.
  MatterView create_job(const NewFolderMatter& request, const std::string& source_mode = "local_folder",
                        const std::optional<std::string>& source_id = std::nullopt);

  // The quick half: refuses (MatterNotCreatableError) before any row exists
  // when nothing could be imported; otherwise the row at "indexing" and the survey.
  std::pair<db::MatterRecord, ingestion::FolderSurvey> begin_folder_matter(const NewFolderMatter& request);
  // The slow half, after the response. Never throws.
  void finish_folder_matter(const std::string& job_id, const ingestion::FolderSurvey& survey,
                            const std::optional<Json>& detect = std::nullopt) noexcept;

  // Handoff bundles. The quick half validates the bundle
  // (ingestion::ValidationError, nothing written), names the Matter (the
  // request, else the subject, else the case id) and writes its row at
  // "indexing" with progress 0 of the records; answers the row and the
  // validation. The slow half, after the response, extracts and converts
  // the records and writes the documents; it never throws.
  std::pair<db::MatterRecord, ingestion::BundleValidation> create_matter_handoff_stub(const NewHandoffMatter& request);
  void finish_matter_from_handoff(const std::string& job_id, const std::string& bundle_path) noexcept;
  // The Matter's bundle identity and addresses; nothing for an unknown
  // Matter or one not made from a bundle.
  struct HandoffMetadata {
    std::optional<std::string> case_id, handoff_version, bundle_sha256;
    std::vector<std::string> subject_emails, requester_emails;
    std::optional<std::string> requester_name, requester_relationship;
  };
  std::optional<HandoffMetadata> get_handoff_metadata(const std::string& job_id);

  // The row with its excluded files and any kept conversion summary, or
  // nothing.
  std::optional<MatterView> get_job(const std::string& job_id);
  // How far review stands: done pages of the included documents' pages,
  // read through a connection of its own (the Matters list reads many
  // Matters once; none is kept open for it). Zeros for a Matter without a
  // database yet.
  struct ReviewProgress {
    int64_t pages_done = 0;
    int64_t pages = 0;
  };
  ReviewProgress review_progress(const std::string& job_id);
  std::vector<db::MatterRecord> list_jobs(const std::optional<std::string>& status, bool archived, int64_t limit,
                                          int64_t offset);
  // Where the Matter's running work stands inside its current file (see
  // WorkProgress), or none when nothing runs.
  std::optional<WorkStep> current_work(const std::string& job_id) const;
  int64_t count_jobs(const std::optional<std::string>& status, bool archived);
  void archive_job(const std::string& job_id, bool archived);
  // What a start-up did with the work the last process left running.
  struct Healed {
    int64_t jobs_healed = 0;
    int64_t documents_failed = 0;  // detection only: the documents it was reading
  };
  // Every Matter still "indexing" at start-up is failed.
  Healed heal_interrupted_creation();
  // Sets the stop flag of a Matter being created; false when none is.
  bool request_stop(const std::string& job_id);

  // "deleted": workspace to the trash, the files it put in the Documents
  // folder cleaned, the row gone. "stopping" for a Matter being created,
  // which deletes itself when it stops. ValueError for an unknown Matter.
  std::string delete_job(const std::string& job_id);

  // Walks the Matter's source folder again and adds what failed before or is
  // new, touching nothing already in the Matter.
  struct Reimport {
    // Set when the folder is not there: its path, and what to do.
    std::optional<std::string> missing_folder;
    std::string message;
    int64_t added_pdfs = 0;
    int64_t added_converted = 0;
    int64_t still_failed = 0;    // files that still could not be read
    int64_t excluded_total = 0;  // files left out, all told
    int64_t missing_now = 0;     // documents whose source is gone from the folder
    bool name_matched_only = false;
    bool cleared_failure = false;  // the Matter's "folder vanished" failure is lifted
    int64_t document_count = 0;
    int64_t page_count = 0;
    int64_t added() const { return added_pdfs + added_converted; }
  };
  Reimport reimport_source_folder(const std::string& job_id);
  // Writes not-imported.csv into the Matter's Documents folder; nothing
  // (written false) when nothing was left out.
  struct ExcludedList {
    bool written = false;
    std::string path;
    int64_t count = 0;       // files listed by name
    bool truncated = false;  // the Matter recorded only the first of them
    int64_t total = 0;       // files left out in all
  };
  ExcludedList export_excluded_files_csv(const std::string& job_id);
  // Workspace folders no Matter uses (each id re-checked before anything
  // moves), newest first; none when the Matters in use cannot be told.
  struct LeftBehind {
    std::string id;
    int64_t bytes = 0;
    int64_t files = 0;
    std::optional<std::string> modified_at;
  };
  std::vector<LeftBehind> find_left_behind_workspaces();
  struct Trashed {
    std::vector<std::string> trashed;
    std::vector<std::pair<std::string, std::string>> skipped;  // id, why
  };
  Trashed trash_left_behind_workspaces(const std::vector<std::string>& ids);

  // The Matter's documents with their done pages, output and source flags,
  // settled (review_states.h): documents fully done are promoted to
  // "reviewed", and a "redacted" one whose output is gone is set back to
  // "reviewed".
  std::vector<DocumentSummary> documents(const std::string& job_id, const db::ListWindow& window = {});
  int64_t document_count(const std::string& job_id);
  // The Matter's data subject; none when it has none (ValueError for an
  // unknown Matter). Replacing it re-marks nothing by itself: the next
  // detection run re-marks the boxes the operator has not decided.
  std::optional<engine::DataSubject> subject(const std::string& job_id);
  void set_subject(const std::string& job_id, const engine::DataSubject& subject);
  // The document's row; none when the Matter holds no such document.
  std::optional<db::DocumentRecord> get_document(const std::string& document_id, const std::string& job_id);
  // The document's pages as stored, each with whether it was edited since
  // the document was redacted and how many of its boxes are unconfirmed.
  struct PageListing {
    db::PageRecord page;
    bool edited_since_redaction = false;
    int64_t unconfirmed = 0;
  };
  std::vector<PageListing> get_document_pages(const std::string& document_id, const std::string& job_id);
  // The re-read row; ValueError for an unknown, finished or cancelled Matter.
  db::MatterRecord cancel_job(const std::string& job_id);
  // Every Matter still "detecting" at start-up goes back to review, the
  // documents it was reading failed.
  Healed heal_interrupted_detection();
  // Every Matter still "redacting" at start-up goes back to where a finished
  // run would have left it ("review" while a document is left to redact,
  // else "completed").
  Healed heal_interrupted_redaction();
  // The half-written files (".partial") a closed process left in the
  // Matters' outputs and exports folders, removed; their number.
  int remove_partial_files();
  // Retries every failed document: detection failures through detection,
  // the others back to the set to redact. Never fails on one document.
  struct Recovery {
    int64_t failed_total = 0;
    int64_t detection_recovered = 0;
    int64_t redaction_recovered = 0;
    int64_t errors = 0;  // documents whose retry failed again
  };
  Recovery recover_all_failed(const std::string& job_id);
  void clear_detection_progress(const std::string& job_id);

  // Detection asked for at creation (`detect_after_creation`: the detector
  // flags), on either creation path. begin_ answers whether a run is due —
  // some flag is true and the Matter was created with documents — and, when
  // it is, sets the Matter "detecting" (and the row fields of `created` with
  // it) so whoever reads it next sees the run coming. run_ then runs it on the calling (background) thread; it never
  // throws: a failure is logged and the detection run restores the Matter.
  bool begin_detection_after_creation(MatterView& created, const std::optional<Json>& detect);
  void run_detection_after_creation(const std::string& job_id, const Json& detect) noexcept;

 private:
  // The creation claim of a Matter is held from begin_folder_matter until
  // its background work ends (or the Matter is discarded).
  void register_creation(const std::string& job_id);
  void unregister_creation(const std::string& job_id);
  // Inserts a Matter row already "indexing" with its progress at 0 of `work`,
  // in one commit (no reader ever sees it "created" with nothing in it), and
  // registers its creation claim; returns its id.
  std::string insert_indexing_matter(const db::NewJob& job, int64_t work);

  // The documents rows of indexed PDFs and converted files, with empty pages; returns the pages written.
  int64_t insert_documents(MatterRepos& m, const std::string& job_id, const std::vector<engine::DocumentInfo>& indexed,
                           const std::vector<ingestion::ConvertedDocument>& converted);
  // Ids and normalised folders of every workspace in use; nothing when that cannot be known.
  std::optional<std::pair<std::set<std::string>, std::set<std::string>>> workspaces_in_use();

  MatterView fill_folder_job(const std::string& job_id, const std::string& folder,
                             const std::optional<ingestion::FolderSurvey>& survey, bool background);
  db::MatterRecord reread(const std::string& job_id);
  void mark_creation_failed(const std::string& job_id, const std::string& message);
  void discard_stopped(const std::string& job_id);

  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  MatterClaims& claims_;
  WorkProgress& work_progress_;
  DetectionService& detection_;
  ReviewService& review_;
  DuplicateFinder& duplicates_;
  std::mutex registry_mu_;  // guards the two maps
  std::map<std::string, MatterClaims::Claim> creating_;
  std::map<std::string, Json> summaries_;
};

}  // namespace velloran::services
