// Where a pack lives in the workspace, and how it reaches the operator's
// folder.
#include "export/pack_builder.h"

#include <fstream>
#include <string_view>
#include <system_error>

#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "export/pack_names.h"

namespace velloran::exporting {

namespace fs = std::filesystem;

// An id shorter than 8 characters is taken whole, since substr stops at the end of the string.
std::string pack_stem(const std::string& job_id) { return job_id.substr(0, 8) + "_disclosure"; }

fs::path retained_pack_path(const fs::path& workspace, const std::string& job_id) {
  return workspace / "exports" / (pack_stem(job_id) + ".zip");
}

// Here the whole id stands in the name, so for an id longer than 8 characters this is a different
// file from the retained one.
fs::path legacy_pack_path(const fs::path& workspace, const std::string& job_id) {
  return workspace / "exports" / (job_id + "_disclosure.zip");
}

std::optional<Json> read_delivery_record(const fs::path& exports_folder) {
  try {
    std::ifstream in(exports_folder / "delivery.json");
    if (!in) return std::nullopt;
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object and so is refused by the next test.
    Json record = Json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("path") || !record["path"].is_string()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
constexpr const char* kDeliveringMarker = "delivering";
constexpr std::string_view kPartialPack = "_disclosure.zip.partial";
}  // namespace

bool remove_interrupted_delivery(const fs::path& exports_folder) {
  std::error_code ec;
  const fs::path marker = exports_folder / kDeliveringMarker;
  if (!fs::is_regular_file(marker, ec)) return false;
  std::string named;
  std::getline(std::ifstream(marker), named);
  bool removed = false;
  const fs::path partial(named);
  const std::string file = partial.filename().string();
  // The file the marker names is removed only when its path is absolute, its name ends as a
  // partial pack and it is a regular file itself, since symlink_status does not follow a link.
  // "/out/A_disclosure.zip.partial" qualifies, "/out/A_disclosure.zip" does not. The size test
  // comes first because the subtraction after it would otherwise wrap round.
  if (partial.is_absolute() && file.size() > kPartialPack.size() &&
      file.compare(file.size() - kPartialPack.size(), kPartialPack.size(), kPartialPack) == 0 &&
      fs::is_regular_file(fs::symlink_status(partial, ec))) {
    removed = fs::remove(partial, ec);
    if (removed) log::info("pack.interrupted_delivery_removed", {{"file", file}});
  }
  // The marker goes even when its text was refused, so the same text is not read again at the next
  // sweep.
  fs::remove(marker, ec);
  return removed;
}

int remove_interrupted_deliveries(const fs::path& workspace_root) {
  int removed = 0;
  std::error_code ec;
  // The error-code forms keep this from throwing: a root that cannot be listed ends the sweep with
  // the count so far.
  for (fs::directory_iterator it(workspace_root, ec), end; !ec && it != end; it.increment(ec)) {
    removed += remove_interrupted_delivery(it->path() / "exports");
  }
  return removed;
}

namespace {

void copy_to_destination(BuiltPack& built, const PackMatter& matter, const DisclosurePackOptions& options) {
  // The caller must have set dest_dir, which is read here without a test.
  const std::string dest_text = *options.dest_dir;
  const fs::path dest = fs::path(expand_user(dest_text));
  const std::optional<std::string> name = matter.job.matter_name;
  const std::string display = name && !name->empty() ? *name : "Matter " + matter.job_id.substr(0, 8);
  const fs::path exports = matter.workspace / "exports";
  try {
    fs::create_directories(dest);
    // Bounded like every other name, in bytes too, with room for the
    // temporary ending it is written under; the ending "_disclosure.zip" stays.
    static const std::string kPartial = ".partial";
    // The byte limit is lowered by the 8 bytes of ".partial", so that the longer temporary name
    // still fits.
    const fs::path target = dest / bounded_filename(dest.string(), delivery_file_name(display, matter.job_id),
                                                    "_disclosure.zip", MAX_FILENAME, default_max_path(),
                                                    MAX_FILENAME_BYTES - static_cast<int>(kPartial.size()));
    const fs::path partial = target.string() + kPartial;
    const fs::path marker = exports / kDeliveringMarker;
    // An earlier marker is dealt with before it is overwritten, since nothing else names the file
    // it points to.
    remove_interrupted_delivery(exports);
    // The marker is on disk before the first byte is copied, so a kill during the copy leaves a
    // name to find the partial file by.
    write_file_atomically(marker, partial.string() + "\n");
    try {
      fs::copy_file(built.zip_path, partial, fs::copy_options::overwrite_existing);
      // Both names are in one folder, so the rename puts the complete file in place in one step.
      fs::rename(partial, target);
    } catch (...) {
      remove_interrupted_delivery(exports);  // nothing half-written stays in the operator's folder
      throw;
    }
    // A kill just before this leaves a marker naming a file that has already been renamed; the
    // next sweep then only drops the marker.
    fs::remove(marker);
    built.zip_path = target;
  } catch (const std::exception& e) {
    // For a file-system error the plain message of its code is used, since what() may also spell
    // out the paths.
    const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e);
    throw DisclosurePackError("Could not write the pack to " + dest_text + ": " +
                              (fe ? fe->code().message() : std::string(e.what())));
  }
}

}  // namespace

void deliver_pack(BuiltPack& built, const PackMatter& matter, const DisclosurePackOptions& options) {
  copy_to_destination(built, matter, options);
  // The pack is already in the operator's folder, so a record that cannot be written is logged and
  // the delivery stands.
  try {
    write_file_atomically(matter.workspace / "exports" / "delivery.json",
                          Json{{"path", built.zip_path.string()},
                               {"bundle_sha256", built.bundle_sha256},
                               {"delivered_at", format_iso_seconds(now_epoch_seconds())}}
                                  .dump(2, ' ', false, Json::error_handler_t::replace) +
                              "\n");
  } catch (const std::exception& e) {
    log::warning("disclosure_pack.delivery_record_not_written", {{"job_id", matter.job_id}, {"error", e.what()}});
  }
}

}  // namespace velloran::exporting
