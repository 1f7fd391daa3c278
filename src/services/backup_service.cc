/*
 * Each operation here runs the archive function first and reports second: the summary it returns
 * fills one telemetry event and one log line. A backup or restore that throws therefore leaves no
 * "created" or "restored" entry.
 */
#include "services/backup_service.h"

#include <system_error>

#include "common/log.h"
#include "services/matter_store.h"
#include "services/telemetry_service.h"

namespace velloran::services {

namespace fs = std::filesystem;

backup::BackupSummary BackupService::create_backup(const std::string& job_id, const fs::path& dest_dir,
                                                   bool include_source) {
  // Looked up before the archive call, so an unknown id throws before `write_backup` is started.
  const std::optional<db::MatterRecord> job = store_.jobs().get(job_id);
  if (!job) throw ValueError("Matter not found: " + job_id);
  // A null name is folded into an empty one, so the single `empty()` test below covers both: job
  // "j1" without a name is passed on as "j1".
  const std::string name = job->matter_name.value_or("");
  const std::string type = job->matter_type;
  backup::BackupSummary s =
      backup::write_backup(store_.db_path(), job_id, store_.workspace_root(), dest_dir, include_source,
                           name.empty() ? job_id : name, type.empty() ? "general" : type);
  // The payload holds versions, counts, sizes and flags; the destination path goes to the log line
  // alone.
  telemetry_.emit("backup.created",
                  Json{{"format_version", backup::kBackupFormatVersion},
                       {"schema_version", s.schema_version},
                       {"byte_size", s.byte_size},
                       {"artifact_count", s.artifact_count},
                       {"decision_count", s.decision_count},
                       {"bundle_count", s.bundle_count},
                       {"include_source", s.include_source},
                       {"duration_ms", s.duration_ms},
                       {"sources_not_copied", s.sources_not_copied}},
                  {.job_id = job_id});
  log::info("backup.created", {{"job_id", job_id}, {"path", s.path.string()}, {"byte_size", s.byte_size}});
  return s;
}

// Touches neither the store nor telemetry, so looking into an archive records no event.
Json BackupService::inspect(const fs::path& zip_path) { return backup::read_manifest(zip_path); }

backup::RestoreSummary BackupService::restore(const fs::path& zip_path, const std::optional<std::string>& matter_name) {
  backup::RestoreSummary s = backup::restore_backup(zip_path, store_.db_path(), store_.workspace_root(), matter_name);
  // The restore is already done here, so the non-throwing overload is used: a failed size lookup
  // reports 0 bytes instead of raising an error.
  std::error_code ec;
  const auto size = fs::file_size(zip_path, ec);
  telemetry_.emit("backup.restored",
                  Json{{"source_format_version", s.source_format_version},
                       {"source_schema_version", s.source_schema_version},
                       {"target_schema_version", s.target_schema_version},
                       {"byte_size", ec ? 0 : static_cast<int64_t>(size)},
                       {"artifact_count", s.artifact_count},
                       {"duration_ms", s.duration_ms},
                       {"cross_version_migration", s.cross_version_migration}},
                  {.job_id = s.new_job_id});
  log::info("backup.restored", {{"job_id", s.new_job_id}, {"artifact_count", s.artifact_count}});
  return s;
}

}  // namespace velloran::services
