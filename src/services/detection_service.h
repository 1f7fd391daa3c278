// Detection over a Matter, one document, or again over one page: which
// detectors run (the operator's choice, remembered on the Matter, minus what
// already ran on each document), statuses and progress kept live for the
// poller, per-document stamps, recovery of failed documents, and never a
// fresh detection silently overruling a box the operator already has.
//
// Every status and progress write commits as it is made. A failing document
// never stops a whole-Matter run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/document_repository.h"
#include "db/job_repository.h"
#include "engine_types/types.h"

namespace velloran::engine {
struct MatterPeople;
}

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::db {
class Row;
}

namespace velloran::services {

class MatterPeopleRun;
class MatterStore;
class WorkProgress;
class MatterClaims;
class TelemetryService;
class DuplicateFinder;
struct MatterRepos;

// The detectors a press asks for; unset ones keep the stored choice.
struct DetectorChoice {
  std::optional<bool> signatures;
  std::optional<bool> pii;
  std::optional<bool> credentials;
  bool any() const { return signatures || pii || credentials; }
};

// "sig_onnx_1.0@t0.55+pii_1.0+credential_1.0", or "engine_v1.0" for none.
std::string detector_version(const engine::DetectionPolicy& policy);

class DetectionService {
 public:
  DetectionService(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims,
                   WorkProgress& work_progress, TelemetryService& telemetry, DuplicateFinder& duplicates)
      : store_(store),
        adapter_(adapter),
        claims_(claims),
        work_progress_(work_progress),
        telemetry_(telemetry),
        duplicates_(duplicates) {}

  // The Matter's stored policy, read leniently (a bad one is the default,
  // logged), its own people's addresses added to the kept-address list, and
  // the personal-data sub-detectors on.
  engine::DetectionPolicy policy_from_job(const db::MatterRecord& job);
  // The stored policy with the press's named detectors replaced.
  engine::DetectionPolicy policy_for_press(const std::string& job_id, const DetectorChoice& choice);

  // Asks the Matter's running detection to stop after the document it is
  // reading; false when no detection runs on it.
  bool stop_detection(const std::string& job_id);
  // Each answers the boxes it inserted; the Matter is in review afterwards.
  int64_t run_detection(const std::string& job_id, const std::optional<engine::DetectionPolicy>& policy = std::nullopt);
  int64_t detect_single_document(const std::string& job_id, const std::string& document_id,
                                 const std::optional<engine::DetectionPolicy>& policy = std::nullopt);
  // Candidates inserted. Raises the adapter's DetectionError. `people` (may
  // be null): the Matter's people, handed to the personal-data detector; on
  // a reading for mentions only, a detector's own kept guess at a name that
  // the operator never decided gives way to the mention over it.
  int64_t detect_document(const std::string& job_id, const std::string& document_id,
                          const engine::DetectionPolicy& policy, engine::MatterPeople* people = nullptr);
  struct PageRedetection {
    std::string page_id;
    int64_t candidate_count = 0;   // the boxes this reading inserted
    int64_t total_candidates = 0;  // the page's boxes afterwards
    int64_t live_candidates = 0;   // of them, those not dismissed
    std::string document_status;
  };
  PageRedetection redetect_page(const std::string& job_id, const std::string& page_id, bool signatures, bool pii,
                                bool credentials, bool preserve_manual_draws = true);
  struct DetectionRetry {
    std::string document_id;
    std::string status;    // the document's, afterwards
    bool changed = false;  // false: the document had not failed, and nothing ran
    std::vector<std::string> ran_detectors;
  };
  DetectionRetry retry_failed_detection(const std::string& job_id, const std::string& document_id, int64_t done = 0,
                                        int64_t of = 1);

  // A press of Detect, prepared while the request waits and run after the
  // answer. What the Matter and the document were before the press is kept,
  // so a run that fails puts them back.
  struct Press {
    std::string job_id;
    std::optional<std::string> document_id;
    std::optional<engine::DetectionPolicy> policy;  // none: the stored policy
    std::string job_status_before;
    std::optional<std::string> document_status_before;
  };
  // The refusals (a missing Matter or document, a Matter being created),
  // then the Matter (and the document) shown as detecting with progress 0 of 0.
  Press press(const std::string& job_id, const DetectorChoice& choice, const std::optional<std::string>& document_id);
  // Runs a prepared press; a failure is logged and the statuses restored. Never throws.
  void run_press(const Press& press) noexcept;

 private:
  // A document as the detectors read it: engine work and progress only, never
  // the database.
  std::vector<engine::PageCandidates> read_document(const std::string& job_id, const std::string& document_id,
                                                    const std::string& filename, const std::string& source_path,
                                                    const engine::DetectionPolicy& policy,
                                                    engine::MatterPeople* people);
  // Writes a reading's boxes and its pages' measures in one transaction
  // (joining the caller's); the boxes inserted.
  int64_t write_document(MatterRepos& m, const std::string& job_id, const db::DocumentRecord& doc,
                         const std::vector<engine::PageCandidates>& results, const engine::DetectionPolicy& policy,
                         bool second_reading);
  void remember_choice(const std::string& job_id, const engine::DetectionPolicy& policy);
  engine::DetectionPolicy recovery_policy(const db::MatterRecord& job);
  void stamp(MatterRepos& m, const std::string& document_id, const engine::DetectionPolicy& ran);
  Json document_event(MatterRepos& m, const std::string& document_id, int64_t inserted, int64_t ms);
  void set_candidate_total(MatterRepos& m, const std::string& job_id);
  // The run's second readings for people named after a document was read.
  int64_t mentions_named_later(const std::string& job_id, const std::vector<std::string>& document_ids,
                               const engine::DetectionPolicy& policy, const MatterPeopleRun& people);

  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  MatterClaims& claims_;
  WorkProgress& work_progress_;
  TelemetryService& telemetry_;
  DuplicateFinder& duplicates_;
};

}  // namespace velloran::services
