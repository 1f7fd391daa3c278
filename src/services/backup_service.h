// Backing a Matter up to an archive and restoring an archive as a new Matter.
// The archive work itself (backup/) runs on connections of its own; this
// service finds the Matter and the live files, and records what was done in
// the local event log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backup/backup_restore.h"
#include "backup/backup_writer.h"
#include "common/json.h"

namespace velloran::services {

class MatterStore;
class TelemetryService;

class BackupService {
 public:
  BackupService(MatterStore& store, TelemetryService& telemetry) : store_(store), telemetry_(telemetry) {}

  // ValueError "Matter not found: <id>" for a Matter the registry does not hold.
  backup::BackupSummary create_backup(const std::string& job_id, const std::filesystem::path& dest_dir,
                                      bool include_source = true);
  // The manifest, once its header checks pass; backup::BackupReadError otherwise.
  Json inspect(const std::filesystem::path& zip_path);
  backup::RestoreSummary restore(const std::filesystem::path& zip_path, const std::optional<std::string>& matter_name);

 private:
  MatterStore& store_;
  TelemetryService& telemetry_;
};

}  // namespace velloran::services
