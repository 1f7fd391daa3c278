// Redact: each reviewed document's redacting boxes frozen into a manifest,
// burnt into a new PDF by the engine and checked against the source; the
// Matter's redaction count kept equal to what the Matter actually delivers.
//
// Invariants:
// - A document has at most one `outputs` row: applying deletes the earlier
//   ones in the same commit that inserts the new one.
// - The plan is the one authority for what a run processes; the preview
//   shows the same plan.
// - One run per Matter at a time: `claim_run` refuses a second one while the
//   first holds its claim (the claim lives until the background run ends).
// - A failing document never stops a run; it is marked `failed` with
//   `failure_phase` "redaction" and "Type: text" as its message.
// - Documents of a run are burnt side by side on the service's own small
//   pool (one thread per core, at most four), each thread on its own
//   connections; progress counts documents done, whatever their order.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "common/worker_pool.h"
#include "db/document_repository.h"
#include "db/job_repository.h"
#include "db/manifest_repository.h"
#include "db/page_repository.h"
#include "db/sqlite.h"
#include "services/matter_claims.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
struct MatterContext;
class ExportService;
class WorkProgress;
class MatterClaims;
class TelemetryService;
struct MatterRepos;

// The message stored on a document a run could not redact: the error's
// unqualified type name, ": ", and its text cut to 497 characters + "..."
// when longer than 500.
std::string redaction_failure_text(const std::exception& e);
std::string cut_to_500(const std::string& text);

// The delivered output of each included document: walking the Matter's
// outputs oldest first, the last one per document whose file exists.
std::map<std::string, db::OutputRecord> delivered_outputs(MatterRepos& m, const std::string& job_id);
// The document's newest output whose file exists, if any.
std::optional<db::OutputRecord> newest_output_on_disk(MatterRepos& m, const std::string& document_id);

// Entries of the manifest's `entries_by_page` that carry a category, by
// category. A missing or unreadable manifest counts nothing.
std::map<std::string, int64_t> manifest_categories(const std::optional<db::ManifestRecord>& manifest);

// What pressing Redact would do: every included reviewed document, in
// document order, each listed once more under why it is redacted again.
struct RedactionPlan {
  std::vector<std::string> document_ids;
  std::vector<std::string> edited;          // redacted before, changed since
  std::vector<std::string> never_redacted;  // no output yet
  std::vector<std::string> output_missing;  // its output is gone from disk
};

// What pressing Redact would do, for the dialog that confirms it: each
// included document with its boxes by status (resized counted as
// accepted), the pages that leave as images for their hidden text, the
// excluded documents, and the run itself.
struct RedactionSummary {
  struct Document {
    std::string document_id;
    std::string filename;
    int64_t page_count = 0;
    std::string status;         // as settled
    std::string failure_phase;  // empty unless failed
    bool has_output = false;
    bool output_missing = false;
    int64_t accepted = 0, rejected = 0, pending = 0, dismissed = 0;
    int64_t unconfirmed = 0;
    std::vector<std::string> categories;
    int64_t pages_with_redactions = 0;
    int64_t hidden_text_pages = 0;
  };
  struct HiddenTextPage {
    std::string document_id;
    std::string filename;
    int64_t page_number = 0;
  };
  std::string job_id;
  std::string job_status;
  std::vector<Document> documents;  // the included ones, in document order
  int64_t total_pages = 0;
  int64_t documents_with_redactions = 0;
  int64_t pages_with_redactions = 0;
  int64_t total_accepted = 0, total_rejected = 0, total_pending = 0, total_unconfirmed = 0;
  std::vector<HiddenTextPage> hidden_text_pages;
  std::vector<std::string> excluded_document_ids;
  RedactionPlan next_run;
  int64_t next_run_redactions = 0;
  int64_t next_run_pages = 0;
  int64_t documents_left_unredacted = 0;  // included, neither redacted nor failed, and not in the run
};

// Where the Matter's redacted files are for the operator to open, and how
// they stand there. Each count and list is none when it could not be told.
struct OutputsFolder {
  std::filesystem::path path;  // the Matter's documents folder, else its workspace outputs
  bool exists = false;
  std::optional<std::vector<std::string>> stale;  // not ready to disclose: file names (else ids)
  std::optional<int64_t> ready_count;
  std::optional<std::vector<std::string>> missing;  // outputs of included documents not in the folder
};

class RedactionService {
 public:
  RedactionService(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims,
                   WorkProgress& work_progress, TelemetryService& telemetry, ExportService& exports)
      : store_(store),
        adapter_(adapter),
        claims_(claims),
        work_progress_(work_progress),
        telemetry_(telemetry),
        export_(exports) {}

  // The stored manifest (approved).
  db::ManifestRecord build_manifest(const std::string& job_id, const std::string& document_id);
  // The new output.
  db::OutputRecord apply_redaction(const std::string& job_id, const std::string& document_id, int dpi = 300);
  RedactionPlan plan_job_redaction(const std::string& job_id);
  // The Matter row after the run.
  db::MatterRecord build_and_apply_job(const std::string& job_id, int dpi = 300);
  int64_t refresh_redaction_count(const std::string& job_id);
  // Draws up the Matter's redaction schedule and writes it, as CSV and as a
  // workbook, into its workspace: the two files.
  std::pair<std::filesystem::path, std::filesystem::path> write_schedule(const std::string& job_id);
  // The output; none for an unknown Matter or output.
  std::optional<db::OutputRecord> get_output(const std::string& output_id, const std::string& job_id);
  std::vector<db::OutputRecord> list_job_outputs(const std::string& job_id);
  std::vector<db::ManifestRecord> list_job_manifests(const std::string& job_id);
  // A manifest for every included `reviewed` document, in document order.
  std::vector<db::ManifestRecord> build_job_manifests(const std::string& job_id);
  RedactionSummary redaction_summary(const std::string& job_id);
  OutputsFolder outputs_folder(const std::string& job_id);

  // Before a run: shown pages without pending boxes of documents holding a
  // redacting box are completed, and a document whose pages are then all
  // done becomes `reviewed` (unless `redacted`). No audit rows.
  void complete_shown_pages(const std::string& job_id);

  // The PNG of one output page at 150 dpi, rendered once into the Matter's
  // renders folder and served from there afterwards.
  std::filesystem::path output_page_image(const std::string& job_id, const std::string& output_id, int page_no);

  // The Matter's single run slot, held until the claim is destroyed (shared
  // so the background run can own it). MatterBusyError when a run of the
  // Matter already holds it.
  std::shared_ptr<MatterClaims::Claim> claim_run(const std::string& job_id);
  bool is_running(const std::string& job_id);
  // The press of Redact, while the request waits: the refusals (a missing
  // Matter, one being created, a run already holding the Matter), then the
  // Matter marked "redacting" so a poll straight after the answer sees the
  // run. The claim is the run's, to be held until the background run ends.
  std::shared_ptr<MatterClaims::Claim> start_run(const std::string& job_id);

  // The background run: auto-completion, then the run; an escaping error
  // marks the Matter failed. Never throws.
  void run_in_background(const std::string& job_id, int dpi = 300) noexcept;

 private:
  // The document's pages to deliver as pixels for their hidden text: those
  // measured with it (unless a scan's own layer agrees with its image), and
  // those that cannot be measured. Measures and keeps what was never measured.
  // `pages`: the document's page rows.
  std::set<int> hidden_text_pages(MatterRepos& m, const db::DocumentRecord& doc,
                                  const std::vector<db::PageRecord>& pages, int dpi);
  std::filesystem::path output_path_for(const MatterContext& matter, const db::DocumentRecord& document);
  // The public two, on a Matter resolved by the caller's thread.
  db::ManifestRecord build_manifest(const MatterContext& matter, const std::string& document_id);
  db::OutputRecord apply_redaction(const MatterContext& matter, const std::string& document_id, int dpi);
  void mark_document_failed(MatterRepos& m, const std::string& document_id, const std::exception& e);
  WorkerPool& burners();

  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  MatterClaims& claims_;
  WorkProgress& work_progress_;
  TelemetryService& telemetry_;
  ExportService& export_;
  std::mutex burners_lock_;
  std::unique_ptr<WorkerPool> burners_;  // guarded by burners_lock_; made on first run
};

}  // namespace velloran::services
