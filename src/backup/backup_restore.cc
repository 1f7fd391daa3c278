/*
 * Restores one backup archive as a new Matter with a fresh id, refusing it with a typed error as
 * soon as a check fails. The checks run from cheap to costly: open the archive, read its manifest,
 * compare the unpacked size with the free disk space, then hash the listed members. Next the
 * members go into a staging folder, where the database rows are read and each document's source is
 * matched to a staged file. The workspace folder is made after these refusals, and files are moved
 * into it before the rows are merged with their paths rewritten. Reading the manifest alone shares
 * the first two steps and writes nothing.
 */
#include "backup/backup_restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "backup/backup_writer.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/text.h"
#include "db/backup_store.h"
#include "db/schema.h"
#include "parsers/zip_reader.h"

namespace velloran::backup {

namespace fs = std::filesystem;

namespace {

// 16 << 20 is 16,777,216 bytes, passed to the archive reader as the bound when the manifest is
// read whole into memory.
constexpr uint64_t kManifestLimit = 16u << 20;
constexpr std::string_view kManifestName = "manifest.json";
// One wording for a digest that differs and for a member that cannot be read, whether this shows
// while hashing or while extracting.
constexpr std::string_view kCorrupt = "This backup file is corrupt or has been modified.";

// A manifest value as the refusals show it: a string in single quotes, a
// number as its digits, a missing key (or null) as None.
std::string literal(const Json& manifest, const char* key) {
  if (!manifest.contains(key) || manifest[key].is_null()) return "None";
  const Json& v = manifest[key];
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  // Booleans are handled before the general case because dump() would print them in lower case, as
  // true and false.
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Opens the archive for both public functions. The file test comes first so that a missing path,
// or one naming a folder, gets its own message instead of being called an invalid archive.
std::unique_ptr<ingestion::ZipReader> open_archive(const fs::path& zip_path) {
  std::error_code ec;
  if (!fs::is_regular_file(zip_path, ec)) throw InvalidArchiveError("backup file not found: " + zip_path.string());
  try {
    // The strict open also refuses two members of one name: which would the checksum speak for?
    return std::make_unique<ingestion::ZipReader>(zip_path, true);
  } catch (const Error&) {
    throw InvalidArchiveError("The selected file is not a valid backup archive.");
  }
}

// Looks a member up by its exact stored name, without the cleaning of safe_member_path. The strict
// open has refused duplicate names, so the first match is the only one; nothing is returned when
// no member matches.
std::optional<size_t> member_index(const ingestion::ZipReader& zip, std::string_view name) {
  for (size_t i = 0; i < zip.members().size(); ++i) {
    if (zip.members()[i].name == name) return i;
  }
  return std::nullopt;
}

// Returns a manifest whose format version, product, schema version and checksum list are present
// and of the right type. restore_backup reads these four keys later without testing again, so a
// check removed here must be added there. The other keys it reads are optional and tested where
// they are used.
Json checked_manifest(const ingestion::ZipReader& zip) {
  const std::optional<size_t> at = member_index(zip, kManifestName);
  if (!at) throw MissingManifestError("This backup is missing its manifest and cannot be restored.");
  Json manifest;
  // The too-deep case has its own handler ahead of the general one because it can tell the reader
  // what is wrong. Any other exception, from reading the member as well as from parsing it,
  // becomes the plain "unreadable" refusal.
  try {
    manifest = parse_outside_json(zip.read_all(*at, kManifestLimit));
  } catch (const JsonTooDeepError& e) {
    throw MissingManifestError(std::string("This backup's manifest cannot be read: ") + e.what() +
                               ", which no backup Velloran writes is. It cannot be restored.");
  } catch (const std::exception&) {
    throw MissingManifestError("This backup's manifest is unreadable.");
  }
  // Text such as [] or "x" is valid JSON and passes the parse, but the key lookups below need an
  // object.
  if (!manifest.is_object()) throw MissingManifestError("This backup's manifest is unreadable.");
  // The version must be a string. A manifest holding the number 2 is refused, and since literal()
  // quotes only strings, the message shows 2 against the supported '2' and so reveals the
  // difference in type.
  const Json* format = manifest.contains("orvbackup_format_version") ? &manifest["orvbackup_format_version"] : nullptr;
  if (!format || !format->is_string() || format->get<std::string>() != kBackupFormatVersion) {
    throw UnsupportedFormatError("This backup uses format version " + literal(manifest, "orvbackup_format_version") +
                                 "; this build of Velloran only supports version '2'.");
  }
  const Json* product = manifest.contains("product") ? &manifest["product"] : nullptr;
  if (!product || !product->is_string() || product->get<std::string>() != kBackupProduct) {
    throw CrossProductError("This is a " + literal(manifest, "product") +
                            " backup; it cannot be restored in 'velloran'.");
  }
  if (!manifest.contains("schema_version") || !manifest["schema_version"].is_number_integer()) {
    throw MissingManifestError("This backup's manifest is missing a valid schema_version.");
  }
  const int64_t schema = manifest["schema_version"].get<int64_t>();
  // An equal or older schema passes. An older one is later reported in the summary as a
  // cross-version migration.
  if (schema > db::BACKUP_SCHEMA_VERSION) {
    throw FutureSchemaError("This backup is from a newer version of Velloran (schema " + std::to_string(schema) +
                            "). Please update Velloran and try again.");
  }
  if (!manifest.contains("sha256_checksum_per_file") || !manifest["sha256_checksum_per_file"].is_object()) {
    throw MissingManifestError("This backup's manifest is missing per-file checksums.");
  }
  return manifest;
}

// Every member the manifest lists is present and hashes to its digest.
void verify_checksums(const ingestion::ZipReader& zip, const Json& checksums) {
  for (const auto& [name, digest] : checksums.items()) {
    const std::optional<size_t> at = member_index(zip, name);
    if (!at) throw ChecksumMismatchError("Backup is missing expected member: " + name);
    // The member is hashed piece by piece as the reader delivers it, so a large source file need
    // not be held in memory whole.
    Sha256 sha;
    try {
      zip.read(*at, [&sha](std::string_view piece) { sha.update(piece); });
    } catch (const Error&) {
      throw ChecksumMismatchError(std::string(kCorrupt));
    }
    // The recorded digest is lowered before the comparison, so upper-case hex digits also match. A
    // digest that is not a string counts as a mismatch.
    if (!digest.is_string() || to_lower_ascii(digest.get<std::string>()) != sha.hex_digest()) {
      throw ChecksumMismatchError(std::string(kCorrupt));
    }
  }
}

// Sets the access and modification times to the same whole second. A failure is only logged, since
// the content is already written and a wrong time is no reason to end the restore.
void set_modified(const fs::path& file, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    log::warning("backup.timestamp_not_kept", {{"errno", errno}});
  }
}

// Every file member into `folder`, under its made-safe name, with the time
// its entry records. The members the checksums vouch for go first, and a
// later member whose safe name is already taken is left out: a "../matter.db"
// must never replace the verified "matter.db".
void extract_all(const ingestion::ZipReader& zip, const Json& checksums, const fs::path& folder) {
  // Two passes build the order. With members 0 "../matter.db" and 1 "matter.db", of which only the
  // second is listed, the order is 1, 0: member 1 is written as "matter.db", then member 0 cleans
  // to the same name and is skipped.
  std::vector<size_t> order;
  for (size_t i = 0; i < zip.members().size(); ++i) {
    if (checksums.contains(zip.members()[i].name)) order.push_back(i);
  }
  for (size_t i = 0; i < zip.members().size(); ++i) {
    if (!checksums.contains(zip.members()[i].name)) order.push_back(i);
  }
  std::set<std::string> written;
  for (size_t i : order) {
    const ingestion::ZipMember& m = zip.members()[i];
    if (m.directory) continue;
    const std::string relative = safe_member_path(m.name);
    // insert() reports false when the name was already there, so this one test both claims the
    // name and detects a duplicate. A name that cleans to nothing, such as "..", is skipped as
    // well.
    if (relative.empty() || !written.insert(relative).second) continue;
    const fs::path target = folder / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("Cannot write " + target.filename().string() + " while restoring");
    try {
      zip.read(i,
               [&out](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
    } catch (const Error&) {
      throw ChecksumMismatchError(std::string(kCorrupt));
    }
    // Closing flushes the buffered bytes, so a full disk may show only now and the stream is
    // tested again. It also has to happen before the time is set, because a later write would
    // change the modification time.
    out.close();
    if (!out) throw Error("Cannot write " + target.filename().string() + " while restoring");
    if (m.modified) set_modified(target, *m.modified);
  }
}

// Nothing is written unless the whole archive fits: it unpacks to at most
// its members' recorded sizes (the reader refuses a member that runs past
// its record), and that, with room to spare, must be free on the disk of the
// workspace.
void check_room(const ingestion::ZipReader& zip, const fs::path& workspace_root) {
  uint64_t total = 0;
  for (const ingestion::ZipMember& m : zip.members()) total += m.size;
  // A returned value means the space is too short, and it is the free amount shown in the message;
  // no value means the restore may go on.
  if (const std::optional<uint64_t> free = short_of_space(workspace_root, total)) {
    throw InsufficientSpaceError("This backup unpacks to " + gigabytes_text(total) +
                                 ", and the disk holding Velloran's workspace has " + gigabytes_text(*free) +
                                 " free. Free some space, or restore it on a computer with more room.");
  }
}

// Moves (or copies, across file systems) a staged file into place, keeping its times.
void move_into_place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  // A rename keeps the file's times by itself. If it fails for whatever reason, the copy is tried,
  // and that form throws on failure, so an unplaced file cannot go unnoticed. The copy gets a new
  // time, hence the explicit transfer after it.
  fs::rename(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

// Turns a member name into a relative path with '/' separators. Backslashes become slashes, a
// leading drive such as "C:" is cut, and empty, "." and ".." parts are dropped rather than
// resolved: "C:\a\..\b.db" gives "a/b.db", not "b.db". The result has no leading slash and may be
// empty, which callers must handle.
std::string safe_member_path(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) text.erase(0, 2);
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

Json RestoreSummary::to_json() const {
  return Json{{"new_job_id", new_job_id},
              {"matter_name", matter_name},
              {"artifact_count", artifact_count},
              {"decision_count", decision_count},
              {"bundle_count", bundle_count},
              {"source_format_version", source_format_version},
              {"source_schema_version", source_schema_version},
              {"target_schema_version", target_schema_version},
              {"cross_version_migration", cross_version_migration},
              {"duration_ms", duration_ms}};
}

// The reader is a temporary that lives until the manifest has been returned by value. Member
// digests are not compared here, so a manifest that reads well says nothing about the rest of the
// archive.
Json read_manifest(const fs::path& zip_path) { return checked_manifest(*open_archive(zip_path)); }

RestoreSummary restore_backup(const fs::path& zip_path, const fs::path& global_db, const fs::path& workspace_root,
                              const std::optional<std::string>& matter_name) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<ingestion::ZipReader> zip = open_archive(zip_path);
  const Json manifest = checked_manifest(*zip);
  check_room(*zip, workspace_root);
  verify_checksums(*zip, manifest["sha256_checksum_per_file"]);

  StagingFolder staging(workspace_root, "restore");
  extract_all(*zip, manifest["sha256_checksum_per_file"], staging.path());
  // Extraction was the last use of the archive, so the reader is released here. The manifest is a
  // separate value and stays usable.
  zip.reset();
  const fs::path staged_db = staging.path() / "matter.db";
  std::error_code ec;
  if (!fs::is_regular_file(staged_db, ec)) {
    throw MissingManifestError("This backup is missing its matter.db and cannot be restored.");
  }
  db::BackupRows rows;
  try {
    rows = db::read_backup_rows(staged_db.string());
  } catch (const ValueError& e) {
    throw ForeignContentError(std::string("This backup cannot be restored: ") + e.what() + ".");
  }

  // Sources: a document names the member that carries its file (under
  // "source/") or the marker of a file left out. A restore reads only what
  // the archive carried: a document naming anything else (any file on this
  // machine) refuses the archive before anything is written.
  std::map<std::string, fs::path> staged_sources;  // stored value -> staged member
  // Only a JSON true counts. Otherwise every document must carry the left-out marker, or the loop
  // below refuses the archive.
  const bool with_sources = manifest.contains("include_source") && manifest["include_source"] == true;
  for (const auto& [table, list] : rows) {
    if (std::string(table.name) != "documents") continue;
    for (const db::Row& d : list) {
      const std::string stored = d.has("source_path") ? d.opt_text("source_path").value_or("") : "";
      // A value already in the map has passed the test below, so documents sharing one member are
      // checked once, and that member is moved and counted once.
      if (is_detached_source(stored) || staged_sources.count(stored)) continue;
      const std::string base = basename_any_platform(stored);
      const fs::path staged = staging.path() / "source" / base;
      // The stored value must be exactly "source/" plus one plain file name that exists in
      // staging. "source/a.pdf" can pass; "source/sub/a.pdf" fails because its last part rebuilds
      // to "source/a.pdf", and an absolute path fails at the prefix.
      if (with_sources && starts_with(stored, "source/") && stored == "source/" + base && is_plain_component(base) &&
          fs::is_regular_file(staged, ec)) {
        staged_sources[stored] = staged;
        continue;
      }
      throw ForeignContentError("This backup cannot be restored: its document " +
                                (d.has("filename") ? d.opt_text("filename").value_or("?") : std::string("?")) +
                                " points at a file the archive does not carry, and a restore reads only what the "
                                "archive holds.");
    }
  }

  RestoreSummary summary;
  summary.new_job_id = new_id();
  const fs::path workspace = workspace_root / summary.new_job_id;
  fs::create_directories(workspace);

  // Each staged member once, into the new workspace.
  std::map<std::string, std::string> source_paths;  // stored value -> new absolute path
  for (const auto& [stored, staged] : staged_sources) {
    const fs::path target = workspace / "source" / staged.filename();
    if (!fs::exists(target, ec)) {
      move_into_place(staged, target);
      ++summary.artifact_count;
    }
    source_paths[stored] = target.string();
  }

  // Packs, before the Matter becomes visible: its registry row is the last thing written.
  const fs::path handoff = staging.path() / "handoff";
  // An archive without this folder simply has no packs. Only regular files directly inside it with
  // the exact extension ".zip" are taken, and they land in the workspace's "exports" folder, not
  // in one named "handoff".
  if (fs::is_directory(handoff, ec)) {
    for (const auto& entry : fs::directory_iterator(handoff)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".zip") continue;
      move_into_place(entry.path(), workspace / "exports" / entry.path().filename());
      ++summary.bundle_count;
    }
  }

  std::optional<std::string> new_name;
  // A name of only blanks counts as no name, so the stored one is kept; "  Alpha  " becomes
  // "Alpha".
  if (matter_name && !trim(*matter_name).empty()) new_name = std::string(trim(*matter_name));
  const fs::path outputs = workspace / "outputs";
  // The callback adjusts rows whose stored paths belong to the old workspace. Rows of tables it
  // does not name pass through it unchanged.
  db::merge_backup_rows(rows, summary.new_job_id, global_db.string(), (workspace / "matter.db").string(),
                        [&](const std::string& table, Json& row) {
                          if (table == "jobs") {
                            row["workspace_path"] = workspace.string();
                            if (new_name) row["matter_name"] = *new_name;
                          } else if (table == "pages") {
                            row["render_path"] = nullptr;  // renders are made again when viewed
                          } else if (table == "outputs") {
                            if (row.contains("file_path") && row["file_path"].is_string() &&
                                !row["file_path"].get<std::string>().empty()) {
                              // Only the file name of the old path is kept: "/old/outputs/r.pdf"
                              // becomes "r.pdf" under this workspace's "outputs". Empty or
                              // non-text values stay as they are.
                              row["file_path"] =
                                  (outputs / basename_any_platform(row["file_path"].get<std::string>())).string();
                            }
                          } else if (table == "documents") {
                            if (row.contains("source_path") && row["source_path"].is_string()) {
                              auto it = source_paths.find(row["source_path"].get<std::string>());
                              // Markers of left-out files were never entered in the map, so they
                              // stay in the row unchanged. Documents that shared a member all
                              // receive the same new path.
                              if (it != source_paths.end()) row["source_path"] = it->second;
                            }
                          }
                        });

  // The two branches yield a temporary whose life the const reference extends, so it can be used
  // until the function returns. A missing key gives a null value, which ends as an empty name here
  // and as a zero decision count below.
  const Json& stored_name = manifest.contains("matter_name") ? manifest["matter_name"] : Json();
  summary.matter_name = new_name ? *new_name : stored_name.is_string() ? stored_name.get<std::string>() : "";
  const Json& decisions = manifest.contains("decision_count") ? manifest["decision_count"] : Json();
  summary.decision_count = decisions.is_number_integer() ? decisions.get<int64_t>() : 0;
  summary.source_format_version = manifest["orvbackup_format_version"].get<std::string>();
  summary.source_schema_version = manifest["schema_version"].get<int64_t>();
  summary.target_schema_version = db::BACKUP_SCHEMA_VERSION;
  // checked_manifest has refused any newer schema, so a difference here means the backup is older
  // than this build.
  summary.cross_version_migration = summary.source_schema_version != summary.target_schema_version;
  summary.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return summary;
}

}  // namespace velloran::backup
