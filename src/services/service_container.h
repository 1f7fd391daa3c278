// The dependency root of the running system: one instance, created when the
// API starts and closed when it stops. It is the store the services read and
// write through (MatterStore), holds what the whole process shares (the
// engine adapter, the Matters' claims, the progress of long work) and
// assembles the services, each given the few collaborators it uses, in an
// order without cycles:
//
//   telemetry → select similar → review → detection → export → redaction →
//   exclusion → jobs;
//   backup after telemetry.
//
// No service reaches another through the container.
//
// Thread-safety: all methods may be called from any thread; what the store
// returns (connections, repositories) belongs to the calling thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "engine/adapter.h"
#include "services/matter_claims.h"
#include "services/matter_store.h"
#include "services/work_progress.h"

namespace velloran::services {

class JobService;
class ReviewService;
class SimilarSelection;
class DetectionService;
class RedactionService;
class ExportService;
class ExclusionService;
class BackupService;
class DuplicateFinder;
class DuplicateService;
class MatterSearch;
class TelemetryService;

class ServiceContainer : public MatterStore {
 public:
  // Creates `workspace_root` and keeps the render log beside it; opens
  // nothing yet. The adapter loads its detectors on first use. Without a
  // `documents_root`, the operator's default one (read once, here).
  ServiceContainer(std::filesystem::path db_path, std::filesystem::path workspace_root,
                   engine::EngineConfig config = {}, engine::DetectorFactories detectors = {},
                   std::optional<std::filesystem::path> documents_root = std::nullopt);
  ~ServiceContainer();

  TelemetryService& telemetry_service() { return *telemetry_service_; }
  JobService& job_service() { return *job_service_; }
  ReviewService& review_service() { return *review_service_; }
  SimilarSelection& similar_selection() { return *similar_selection_; }
  DetectionService& detection_service() { return *detection_service_; }
  RedactionService& redaction_service() { return *redaction_service_; }
  ExportService& export_service() { return *export_service_; }
  ExclusionService& exclusion_service() { return *exclusion_service_; }
  BackupService& backup_service() { return *backup_service_; }
  DuplicateService& duplicate_service() { return *duplicate_service_; }
  DuplicateFinder& duplicate_finder() { return *duplicate_finder_; }
  MatterSearch& matter_search() { return *matter_search_; }

  // The one way from a service to detectors, renderer and redactor; shared by all threads.
  engine::EngineAdapter& adapter() { return adapter_; }
  // Which Matters are busy, and with what; shared by all threads.
  MatterClaims& claims() { return claims_; }
  WorkProgress& work_progress() { return work_progress_; }

 private:
  engine::EngineAdapter adapter_;
  MatterClaims claims_;
  WorkProgress work_progress_;

  // Declared in the order they are made; destroyed in reverse, each before
  // what it uses.
  std::unique_ptr<TelemetryService> telemetry_service_;
  std::unique_ptr<DuplicateFinder> duplicate_finder_;
  std::unique_ptr<MatterSearch> matter_search_;
  std::unique_ptr<SimilarSelection> similar_selection_;
  std::unique_ptr<ReviewService> review_service_;
  std::unique_ptr<DetectionService> detection_service_;
  std::unique_ptr<ExportService> export_service_;
  std::unique_ptr<RedactionService> redaction_service_;
  std::unique_ptr<ExclusionService> exclusion_service_;
  std::unique_ptr<DuplicateService> duplicate_service_;
  std::unique_ptr<JobService> job_service_;
  std::unique_ptr<BackupService> backup_service_;
};

}  // namespace velloran::services
