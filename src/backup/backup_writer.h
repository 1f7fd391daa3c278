// A Matter backed up to one portable archive (".orvbackup"): a zip holding
// manifest.json, matter.db (the Matter's rows in the backup-union shape,
// sliced from the live databases), one copy of each distinct source file
// under source/, and copies of its disclosure packs under handoff/.
//
// Everything is staged in a private folder first and zipped from it in name
// order; the staging folder is removed whatever happens, and the archive
// appears under its final name only once it is whole. The writer touches no
// service state: it reads the live databases through connections of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velloran::backup {

inline constexpr std::string_view kBackupFormatVersion = "2";
inline constexpr std::string_view kBackupProduct = "velloran";
inline constexpr std::string_view kBackupExtension = ".orvbackup";

struct BackupSummary {
  std::filesystem::path path;
  int64_t byte_size = 0;  // of the archive file
  std::string sha256_of_zip;
  int64_t artifact_count = 0;  // distinct source files in the archive
  int64_t decision_count = 0;
  int64_t bundle_count = 0;  // disclosure packs in the archive
  bool include_source = true;
  int64_t schema_version = 0;
  int64_t duration_ms = 0;
  // Documents whose source is not in the archive although sources were asked for.
  int64_t sources_not_copied = 0;
};

// The archive's file name for a Matter name at a time (seconds since the
// epoch): "smith-sar-2024-25-2026-03-03T090507Z.orvbackup".
std::string archive_file_name(std::string_view matter_name, int64_t seconds_since_epoch, int collision_number = 0);

// "sha256:" + the hex SHA-256 of the operating-system login name ($USER when
// the system cannot tell, "unknown" when neither can). Never the name itself.
std::string operator_id();

// Writes the archive of the Matter into `dest_dir` (created if missing).
// ValueError "job_id not found in registry db: <id>" for a Matter the
// registry does not hold; Error for anything that stops the archive being
// written. A source that cannot be read never fails the backup: its
// document is detached and counted in `sources_not_copied`.
BackupSummary write_backup(const std::filesystem::path& global_db, const std::string& job_id,
                           const std::filesystem::path& workspace_root, const std::filesystem::path& dest_dir,
                           bool include_source, const std::string& matter_name, const std::string& matter_type);

// A private staging folder under the workspace root, removed when the object goes.
class StagingFolder {
 public:
  explicit StagingFolder(const std::filesystem::path& workspace_root, std::string_view purpose);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes what a backup or restore cut off by the process ending left in the
// staging place; returns how many folders went. Run at start-up only, when
// no backup can be running.
int remove_stale_staging(const std::filesystem::path& workspace_root);

}  // namespace velloran::backup
