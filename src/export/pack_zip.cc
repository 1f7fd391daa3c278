#include "export/pack_zip.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

#include "common/errors.h"
#include "export/stored_deflate.h"
#include "export/zip_target.h"
#include "parsers/zip_reader.h"

namespace velloran::exporting {

namespace fs = std::filesystem;

std::vector<std::string> sorted_relative_files(const fs::path& folder) {
  std::vector<std::string> files;
  // The walk's paths are `folder` joined with each relative path, so the
  // relative path is what follows folder's own text (fs::relative would
  // resolve both through the file system, a readlink for every part).
  const std::string& base = folder.native();
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string_view rest(entry.path().native());
    rest.remove_prefix(std::min(base.size(), rest.size()));
    while (!rest.empty() && rest.front() == fs::path::preferred_separator) rest.remove_prefix(1);
    files.push_back(fs::path(rest).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

std::string zip_message(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "unknown zip error";
}

// Opens a zip beside `zip_path`, lets `fill` add its members, and renames
// it over `zip_path` once written whole; with `digest`, answers its SHA-256.
template <typename Fill>
std::string write_zip(const fs::path& zip_path, bool digest, Fill fill) {
  const fs::path partial = zip_path.string() + ".partial";
  std::error_code ignored;
  fs::remove(partial, ignored);
  ZipFileTarget target(partial, digest);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = target.make_source(&error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error("Cannot create " + zip_path.string() + ": " + message);
  }
  zip_error_fini(&error);
  try {
    fill(archive);
    // The archive is written here; libzip switches to ZIP64 records on its own when sizes need them.
    if (zip_close(archive) != 0) throw Error("Cannot write " + zip_path.string() + ": " + zip_message(archive));
  } catch (...) {
    zip_discard(archive);
    fs::remove(partial, ignored);
    throw;
  }
  std::string sha256 = target.sha256();
  fs::rename(partial, zip_path);
  return sha256;
}

void add_member(zip_t* archive, const std::string& member, zip_source_t* source, bool deflate_here) {
  const zip_int64_t index = zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    throw Error("Cannot add " + member + ": " + zip_message(archive));
  }
  // Deflate at its fastest level: the default spends twice the time for a
  // per cent or so on what a pack and a backup carry.
  if (deflate_here && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0) {
    throw Error("Cannot compress " + member + ": " + zip_message(archive));
  }
}

// Formats whose bytes are compressed already: a PDF we write has every
// stream compressed (a redacted page is one compressed image), an Office
// file is a zip, a PNG or JPEG an image compressed by its own rules.
// Deflating them again saves about a fifth and costs five times what
// reading and hashing them does, so they go into the zip as deflate's
// stored blocks: still deflate, as every member is, at its "no
// compression" level.
bool compressed_already(const std::string& name) {
  static const std::array<const char*, 9> kSuffixes = {".pdf",  ".png",  ".jpg", ".jpeg", ".xlsx",
                                                       ".docx", ".pptx", ".zip", ".gif"};
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](const char* suffix) { return lower.ends_with(suffix); });
}

}  // namespace

std::string zip_folder(const fs::path& folder, const std::string& root_name, const fs::path& zip_path,
                       const std::map<std::string, uint32_t>& crcs) {
  return write_zip(zip_path, true, [&](zip_t* archive) {
    for (const std::string& relative : sorted_relative_files(folder)) {
      const fs::path file = folder / relative;
      const std::string member = root_name.empty() ? relative : root_name + "/" + relative;
      if (compressed_already(relative)) {
        const auto known = crcs.find(relative);
        add_member(archive, member,
                   stored_deflate_source(archive, file,
                                         known == crcs.end() ? std::nullopt : std::optional<uint32_t>(known->second)),
                   false);
        continue;
      }
      zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1) /* to the end */;
      if (!source) throw Error("Cannot read " + file.string() + ": " + zip_message(archive));
      add_member(archive, member, source, true);
    }
  });
}

void zip_members(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& zip_path) {
  write_zip(zip_path, false, [&](zip_t* archive) {
    for (const auto& [name, bytes] : members) {
      // The bytes stay where they are until the archive is written.
      zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
      if (!source) throw Error("Cannot add " + name + ": " + zip_message(archive));
      add_member(archive, name, source, true);
    }
  });
}

std::vector<std::string> zip_member_names(const fs::path& zip_path) {
  const ingestion::ZipReader archive(zip_path);
  std::vector<std::string> names;
  for (const ingestion::ZipMember& m : archive.members()) names.push_back(m.name);
  return names;
}

// Compares names exactly and returns the first match, so with duplicate names the earlier member
// wins.
std::string read_zip_member(const fs::path& zip_path, const std::string& name) {
  ingestion::ZipReader archive(zip_path);
  const std::vector<ingestion::ZipMember>& members = archive.members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == name) return archive.read_all(i, UINT64_MAX);
  }
  throw Error("No member " + name + " in the zip");
}

}  // namespace velloran::exporting
