// The dependency root of the running system: one instance, created when the
// API starts and closed when it stops.
//
// Connections are per thread: every thread gets its own connection to the
// registry and to each Matter database it touches, opened on first use and
// cached, each wrapped once for deferred commits. Closing a Matter's
// connections (before its files are deleted) bumps the Matter's generation,
// so every other thread's next use opens a fresh connection instead of the
// closed one. The services are created on first use and shared by all
// threads.
//
// Thread-safety: all methods may be called from any thread; what they
// return (connections, repositories) belongs to the calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/deferred.h"
#include "engine/adapter.h"
#include "services/matter_claims.h"
#include "services/repos.h"
#include "services/work_progress.h"

namespace velloran::services {

class JobService;
class ReviewService;
class DetectionService;
class RedactionService;
class ExportService;
class ExclusionService;
class BackupService;
class TelemetryService;

class ServiceContainer {
 public:
  // Creates `workspace_root` and keeps the render log beside it; opens
  // nothing yet. The adapter loads its detectors on first use. Without a
  // `documents_root`, the operator's default one (read once, here).
  ServiceContainer(std::filesystem::path db_path, std::filesystem::path workspace_root,
                   engine::EngineConfig config = {}, engine::DetectorFactories detectors = {},
                   std::optional<std::filesystem::path> documents_root = std::nullopt);
  ~ServiceContainer();
  ServiceContainer(const ServiceContainer&) = delete;
  ServiceContainer& operator=(const ServiceContainer&) = delete;

  // The calling thread's registry connection and repositories.
  db::DeferredCommitConnection& conn();
  RegistryRepos& registry();
  db::JobRepository& jobs() { return registry().jobs; }
  // The Matter's row. ValueError "Job <id> not found" when there is none:
  // the one wording, and the one answer (404), for a missing Matter.
  db::Row require_job(const std::string& job_id);
  telemetry::TelemetryRepository& telemetry() { return registry().telemetry; }

  // workspace_root/<job_id>, created if missing. A job id that is not one
  // plain file name is a ValueError: ids arrive from request paths.
  std::filesystem::path job_workspace(const std::string& job_id);
  // The calling thread's connection to the Matter's matter.db (created and
  // brought to shape if missing), and its repositories. ValueError "Job <id>
  // not found", with nothing made on disk, for a Matter the registry does
  // not hold.
  db::DeferredCommitConnection& matter_conn(const std::string& job_id);
  MatterRepos& matter(const std::string& job_id);
  // Closes the Matter's connections on every thread.
  void close_matter(const std::string& job_id);
  // Marks a Matter that is being deleted: long work on it (detection and the
  // OCR it reads ahead) stops at its next step instead of going on for
  // nothing. Ids are never reused, so the mark is never cleared.
  void retire_matter(const std::string& job_id);
  bool retired(const std::string& job_id);
  // Commits the calling thread's registry connection and, with a job id, its
  // connection to that Matter (if it has one). Both obey deferral.
  void commit(const std::optional<std::string>& job_id = std::nullopt);
  // Closes every connection the container ever opened.
  void close();

  TelemetryService& telemetry_service();
  JobService& job_service();
  ReviewService& review_service();
  DetectionService& detection_service();
  RedactionService& redaction_service();
  ExportService& export_service();
  ExclusionService& exclusion_service();
  BackupService& backup_service();

  // The one way from a service to detectors, renderer and redactor; shared by all threads.
  engine::EngineAdapter& adapter() { return adapter_; }
  // Which Matters are busy, and with what; shared by all threads.
  MatterClaims& claims() { return claims_; }
  WorkProgress& work_progress() { return work_progress_; }

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  // Where the Matters' folders of kept files are made.
  const std::filesystem::path& documents_root() const { return documents_root_; }

 private:
  struct ThreadState;
  ThreadState& local();
  int64_t generation_of(const std::string& job_id);

  const uint64_t id_;  // keys this container's per-thread state
  const std::filesystem::path db_path_;
  const std::filesystem::path workspace_root_;
  const std::filesystem::path documents_root_;

  std::recursive_mutex conn_lock_;  // guards the three below and serialises opening
  std::vector<std::shared_ptr<db::Database>> all_connections_;
  std::map<std::string, std::vector<std::shared_ptr<db::Database>>> matter_index_;
  std::map<std::string, int64_t> generations_;
  std::set<std::string> retired_;
  uint64_t epoch_ = 0;  // bumped by close(): every thread's cache is stale afterwards

  engine::EngineAdapter adapter_;
  MatterClaims claims_;
  WorkProgress work_progress_;

  std::mutex services_lock_;
  std::unique_ptr<TelemetryService> telemetry_service_;
  std::unique_ptr<JobService> job_service_;
  std::unique_ptr<ReviewService> review_service_;
  std::unique_ptr<DetectionService> detection_service_;
  std::unique_ptr<RedactionService> redaction_service_;
  std::unique_ptr<ExportService> export_service_;
  std::unique_ptr<ExclusionService> exclusion_service_;
  std::unique_ptr<BackupService> backup_service_;
};

}  // namespace velloran::services
