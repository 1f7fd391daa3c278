// A backup archive read back: its manifest checked (nothing written), and the
// whole archive restored as a new Matter under fresh identifiers, never over
// an existing one.
//
// Restore verifies every listed member's SHA-256 before anything is
// extracted, extracts into a private staging folder (member names made
// safe, so nothing lands outside it), and writes the live databases only at
// the end: a refusal leaves nothing behind, and a later failure at most a
// workspace folder that no Matter names (offered for clean-up).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace velloran::backup {

// Every refusal to read an archive; each says in a sentence what is wrong.
class BackupReadError : public Error {
 public:
  using Error::Error;
};
class InvalidArchiveError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};
class MissingManifestError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};
class UnsupportedFormatError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};
class CrossProductError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};
class FutureSchemaError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};
class ChecksumMismatchError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};
// The archive would not fit on the disk it would be unpacked onto.
class InsufficientSpaceError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};
// The archive's database holds what no backup of ours does: code (a view, a
// trigger), unknown tables, or a document pointing outside the archive.
class ForeignContentError : public BackupReadError {
 public:
  using BackupReadError::BackupReadError;
};

struct RestoreSummary {
  std::string new_job_id;
  std::string matter_name;
  int64_t artifact_count = 0;  // source files copied into the workspace
  int64_t decision_count = 0;  // as the manifest says
  int64_t bundle_count = 0;    // packs copied into exports/
  std::string source_format_version;
  int64_t source_schema_version = 0;
  int64_t target_schema_version = 0;
  bool cross_version_migration = false;
  int64_t duration_ms = 0;
  Json to_json() const;
};

// The manifest as stored, once the archive opens and the manifest's header
// (format, product, schema version, checksum table) passes. Per-member
// checksums are not verified here. Throws one of the errors above.
Json read_manifest(const std::filesystem::path& zip_path);

// Restores the archive as a new Matter in the registry at `global_db` and a
// new workspace under `workspace_root`. A non-blank `matter_name` (trimmed)
// replaces the backup's name. Throws one of the errors above for an archive
// it refuses; anything else (a database error) as it comes.
RestoreSummary restore_backup(const std::filesystem::path& zip_path, const std::filesystem::path& global_db,
                              const std::filesystem::path& workspace_root,
                              const std::optional<std::string>& matter_name);

// A member name as a path inside the folder it is extracted into: drive
// letters, leading separators and ".." parts dropped ("\\" counts as a
// separator). Empty when nothing is left.
std::string safe_member_path(std::string_view name);

}  // namespace velloran::backup
