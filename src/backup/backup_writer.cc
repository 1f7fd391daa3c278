/*
 * Writes one Matter to a single archive by building its contents in a staging folder, hashing them
 * and zipping the result. write_backup drives it: the database slice comes first, then the
 * sources, whose new paths go back into the staged database, then the disclosure packs. Checksums
 * are taken once those members are final, and the manifest that lists them is written afterwards,
 * so it has no entry for itself. A name in the destination is claimed just before zipping.
 * StagingFolder clears the folder on return or exception, and remove_stale_staging deals with what
 * a killed process left.
 */
#include "backup/backup_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/text.h"
#include "common/version.h"
#include "db/backup_store.h"
#include "db/schema.h"
#include "export/pack_zip.h"

namespace velloran::backup {

namespace fs = std::filesystem;

namespace {

// Counted in characters, not bytes: it caps the source's suffix before that is joined to the
// digest as a member name.
constexpr size_t kMaxExtensionChars = 24;

// The first `n` characters of UTF-8 text, never splitting one.
std::string first_chars(std::string_view s, size_t n) {
  // A character is counted at its first byte and continuation bytes (10xxxxxx) are passed over.
  // With n = 2, "aéb" is cut at offset 3, where the third character begins, and gives "aé".
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// Lowercase only: the digest serves as a map key and a file name, so an uppercase spelling is
// refused here and the caller hashes the file instead.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string login_name() {
  if (auto account = current_account(); account && !account->login.empty()) return account->login;
  std::optional<std::string> user = env_get("USER");
  return user && !user->empty() ? *user : "unknown";
}

struct StagedSources {
  int64_t artifact_count = 0;
  int64_t not_copied = 0;
};

// Copies each distinct source into staging/source/ and points every
// document at its member (or at the detached marker).
StagedSources stage_sources(db::StagedBackup& staged, const fs::path& staging, bool include_source) {
  StagedSources result;
  // Gets one pair for each document, whichever branch below is taken, and goes to the staged
  // database in one call after the loop.
  std::vector<std::pair<std::string, std::string>> paths;
  std::map<std::string, std::string> member_of_key;  // content key -> staged name
  const fs::path folder = staging / "source";
  for (const db::BackupDocument& d : staged.documents()) {
    const std::string detached = std::string(DETACHED_SOURCE_PREFIX) + d.filename;
    if (!include_source) {
      paths.emplace_back(d.document_id, detached);
      continue;
    }
    std::error_code ec;
    try {
      if (!fs::is_regular_file(d.source_path, ec)) {
        // A folder, for example, is not a regular file yet sets no error, so one is supplied for
        // the exception and the log entry to carry.
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        throw fs::filesystem_error("source missing", ec);
      }
      // Only a real digest names a member: anything else is recomputed.
      const std::string key = is_sha256_hex(d.source_hash) ? d.source_hash : sha256_file_hex(d.source_path);
      auto known = member_of_key.find(key);
      // The first document with a given content makes the copy and later ones reuse its name:
      // three documents over two distinct contents give two members.
      if (known == member_of_key.end()) {
        fs::create_directories(folder);
        const std::string ext = first_chars(default_suffix(basename_any_platform(d.source_path)), kMaxExtensionChars);
        const std::string name = bounded_filename(folder.string(), key + ext, ext);
        fs::copy_file(d.source_path, folder / name, fs::copy_options::overwrite_existing);
        fs::last_write_time(folder / name, fs::last_write_time(d.source_path));
        // Recorded only after the copy and its time have succeeded, so a failure leaves no entry
        // and a later document with the same content tries again. The name kept is the one
        // bounded_filename returned, which need not be key + ext.
        known = member_of_key.emplace(key, name).first;
      }
      paths.emplace_back(d.document_id, "source/" + known->second);
    } catch (const fs::filesystem_error& e) {
      // The path is the operator's own: it stays out of the log.
      log::warning(
          "backup.source_not_copied",
          {{"document_id", d.document_id}, {"errno", e.code().value()}, {"error_class", e.code().category().name()}});
      paths.emplace_back(d.document_id, detached);
      ++result.not_copied;
    } catch (const ValueError&) {
      // Hashing could not read it: no error number to give.
      log::warning("backup.source_not_copied", {{"document_id", d.document_id}, {"error_class", "unreadable"}});
      paths.emplace_back(d.document_id, detached);
      ++result.not_copied;
    }
  }
  staged.set_source_paths(paths);
  result.artifact_count = static_cast<int64_t>(member_of_key.size());
  return result;
}

// Copies the Matter's disclosure packs into staging/handoff/, in name order.
int64_t stage_packs(const fs::path& workspace, const fs::path& staging) {
  const fs::path exports = workspace / "exports";
  std::error_code ec;
  if (!fs::is_directory(exports, ec)) return 0;
  std::vector<fs::path> packs;
  for (const auto& entry : fs::directory_iterator(exports)) {
    const std::string name = entry.path().filename().string();
    // The suffix is 15 characters long, so the size test asks for at least one character in front
    // of it.
    if (entry.is_regular_file() && name.size() > 15 && name.ends_with("_disclosure.zip")) packs.push_back(entry.path());
  }
  // Directory iteration comes in no set order; the sort fixes it.
  std::sort(packs.begin(), packs.end());
  if (packs.empty()) return 0;
  fs::create_directories(staging / "handoff");
  for (const fs::path& p : packs) fs::copy_file(p, staging / "handoff" / p.filename());
  return static_cast<int64_t>(packs.size());
}

// The archive's place in `dest_dir`: the first free name, claimed by creating
// it empty (so two backups in one second cannot take the same name); the
// finished zip is renamed over it.
fs::path claim_archive_path(const fs::path& dest_dir, const std::string& matter_name, int64_t seconds) {
  for (int n = 0;; ++n) {
    const fs::path candidate = dest_dir / archive_file_name(matter_name, seconds, n);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a name already taken is worth another number. Any other failure, such as a folder
    // without write permission, would repeat for each candidate and the loop would not end.
    if (errno != EEXIST) {
      throw Error("Cannot write the backup into " + dest_dir.string() + ": " + std::strerror(errno));
    }
  }
}

}  // namespace

std::string archive_file_name(std::string_view matter_name, int64_t seconds_since_epoch, int collision_number) {
  const std::string lowered = to_lower_ascii(trim(matter_name));
  std::string slug;
  // A run of other characters becomes one hyphen, while a hyphen in the name is kept and ends the
  // run: "Smith & Co. (2024)" gives "smith-co-2024-" before trimming, and "a - b" gives "a---b".
  bool in_run = false;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  // Strips hyphens from both ends. An empty slug, or one of hyphens alone, has no first position,
  // and the test keeps npos away from substr, which would throw.
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "matter";
  std::string name = slug + "-" + format_utc_for_file_name(seconds_since_epoch);
  if (collision_number > 0) name += "-" + std::to_string(collision_number);
  return name + std::string(kBackupExtension);
}

std::string operator_id() { return "sha256:" + sha256_hex(login_name()); }

StagingFolder::StagingFolder(const fs::path& workspace_root, std::string_view purpose)
    : path_(workspace_root / ".staging" / (std::string(purpose) + "-" + new_id())) {
  fs::create_directories(path_);
}

StagingFolder::~StagingFolder() {
  // The error_code form is used because an exception leaving a destructor would end the process. A
  // folder that cannot be removed stays for remove_stale_staging.
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) log::warning("backup.staging_not_removed", {{"error", ec.message()}});
}

int remove_stale_staging(const fs::path& workspace_root) {
  int removed = 0;
  std::error_code ec;
  // With no .staging folder the iterator starts at its end and the result is 0. Removal uses a
  // separate error code for each entry, so one that cannot be removed is logged and the next is
  // still tried.
  for (const auto& entry : fs::directory_iterator(workspace_root / ".staging", ec)) {
    std::error_code e;
    fs::remove_all(entry.path(), e);
    if (e) {
      log::warning("backup.stale_staging_not_removed", {{"error", e.message()}});
    } else {
      ++removed;
    }
  }
  if (removed > 0) log::info("backup.stale_staging_removed", {{"folders", removed}});
  return removed;
}

BackupSummary write_backup(const fs::path& global_db, const std::string& job_id, const fs::path& workspace_root,
                           const fs::path& dest_dir, bool include_source, const std::string& matter_name,
                           const std::string& matter_type) {
  const auto started = std::chrono::steady_clock::now();
  // job_id becomes a folder name below, so anything but a plain path component is refused before a
  // folder is created.
  if (!is_plain_component(job_id)) throw ValueError("job_id not found in registry db: " + job_id);
  fs::create_directories(dest_dir);
  const fs::path workspace = workspace_root / job_id;
  StagingFolder staging(workspace_root, "backup");

  // The Matter's file is brought to the current shape once, so its columns
  // are the ones the slice copies by name.
  const fs::path live_matter_db = workspace / "matter.db";
  std::error_code ec;
  // Stays empty when the workspace has no matter.db; the slice is then given the registry alone.
  std::optional<std::string> matter_db;
  if (fs::is_regular_file(live_matter_db, ec)) {
    db::init_matter_db(live_matter_db.string())->close();
    matter_db = live_matter_db.string();
  }
  const fs::path staged_db = staging.path() / "matter.db";
  db::slice_matter(global_db.string(), matter_db, job_id, staged_db.string());

  BackupSummary summary;
  summary.include_source = include_source;
  {
    db::StagedBackup staged(staged_db.string());
    const StagedSources sources = stage_sources(staged, staging.path(), include_source);
    summary.artifact_count = sources.artifact_count;
    summary.sources_not_copied = sources.not_copied;
    summary.decision_count = staged.decision_count();
    summary.schema_version = staged.schema_version();
    // Closed before the checksum loop reads matter.db: a write after that would make the
    // manifest's digest wrong.
    staged.close();
  }
  summary.bundle_count = stage_packs(workspace, staging.path());

  // The manifest's keys are sorted at every level: a plain (sorted) JSON object.
  nlohmann::json checksums = nlohmann::json::object();
  // Adds up the members' sizes before compression, for the manifest. summary.byte_size is a
  // different figure, the size of the finished zip.
  int64_t byte_size = 0;
  for (const std::string& member : exporting::sorted_relative_files(staging.path())) {
    checksums[member] = sha256_file_hex(staging.path() / member);
    byte_size += static_cast<int64_t>(fs::file_size(staging.path() / member));
  }
  // Read once, so created_at and the time in the archive's name are the same second.
  const int64_t now = now_epoch_seconds();
  nlohmann::json manifest = {{"orvbackup_format_version", kBackupFormatVersion},
                             {"product", kBackupProduct},
                             {"product_version", release_version()},
                             {"schema_version", summary.schema_version},
                             {"matter_id", job_id},
                             {"matter_name", matter_name.empty() ? job_id : matter_name},
                             {"matter_type", matter_type.empty() ? std::string("general") : matter_type},
                             {"created_at", format_utc_seconds_z(now)},
                             {"operator_id", operator_id()},
                             {"byte_size", byte_size},
                             {"artifact_count", summary.artifact_count},
                             {"decision_count", summary.decision_count},
                             {"bundle_count", summary.bundle_count},
                             {"include_source", include_source},
                             {"sha256_checksum_per_file", checksums}};
  write_file_atomically(staging.path() / "manifest.json", manifest.dump(2));

  const fs::path archive = claim_archive_path(dest_dir, matter_name.empty() ? job_id : matter_name, now);
  try {
    summary.sha256_of_zip = exporting::zip_folder(staging.path(), "", archive);
  } catch (...) {
    fs::remove(archive, ec);  // the empty claim, never a half-written archive
    throw;
  }
  summary.path = archive;
  summary.byte_size = static_cast<int64_t>(fs::file_size(archive));
  summary.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return summary;
}

}  // namespace velloran::backup
