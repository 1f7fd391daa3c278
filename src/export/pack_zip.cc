#include "export/pack_zip.h"

#include <zip.h>

#include <algorithm>
#include <system_error>

#include "common/errors.h"
#include "parsers/zip_reader.h"

namespace velloran::exporting {

namespace fs = std::filesystem;

std::vector<std::string> sorted_relative_files(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

std::string zip_message(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "unknown zip error";
}

// Opens a zip beside `zip_path`, lets `fill` add its members (each made
// by `source_of`), and renames it over `zip_path` once written whole.
template <typename Fill>
void write_zip(const fs::path& zip_path, Fill fill) {
  const fs::path partial = zip_path.string() + ".partial";
  std::error_code ignored;
  fs::remove(partial, ignored);
  int code = 0;
  zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error("Cannot create " + zip_path.string() + ": " + message);
  }
  try {
    fill(archive);
    // The archive is written here; libzip switches to ZIP64 records on its own when sizes need them.
    if (zip_close(archive) != 0) throw Error("Cannot write " + zip_path.string() + ": " + zip_message(archive));
  } catch (...) {
    zip_discard(archive);
    fs::remove(partial, ignored);
    throw;
  }
  fs::rename(partial, zip_path);
}

void add_deflated(zip_t* archive, const std::string& member, zip_source_t* source) {
  const zip_int64_t index = zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    throw Error("Cannot add " + member + ": " + zip_message(archive));
  }
  // Deflate at its fastest level: a pack is mostly redacted PDFs whose
  // pages are already compressed images, which the default level spends
  // twice the time on for a per cent or so.
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0) {
    throw Error("Cannot compress " + member + ": " + zip_message(archive));
  }
}

}  // namespace

void zip_folder(const fs::path& folder, const std::string& root_name, const fs::path& zip_path) {
  write_zip(zip_path, [&](zip_t* archive) {
    for (const std::string& relative : sorted_relative_files(folder)) {
      const fs::path file = folder / relative;
      zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1) /* to the end */;
      if (!source) throw Error("Cannot read " + file.string() + ": " + zip_message(archive));
      add_deflated(archive, root_name.empty() ? relative : root_name + "/" + relative, source);
    }
  });
}

void zip_members(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& zip_path) {
  write_zip(zip_path, [&](zip_t* archive) {
    for (const auto& [name, bytes] : members) {
      // The bytes stay where they are until the archive is written.
      zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
      if (!source) throw Error("Cannot add " + name + ": " + zip_message(archive));
      add_deflated(archive, name, source);
    }
  });
}

std::vector<std::string> zip_member_names(const fs::path& zip_path) {
  const ingestion::ZipReader archive(zip_path);
  std::vector<std::string> names;
  for (const ingestion::ZipMember& m : archive.members()) names.push_back(m.name);
  return names;
}

std::string read_zip_member(const fs::path& zip_path, const std::string& name) {
  ingestion::ZipReader archive(zip_path);
  const std::vector<ingestion::ZipMember>& members = archive.members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == name) return archive.read_all(i, UINT64_MAX);
  }
  throw Error("No member " + name + " in the zip");
}

}  // namespace velloran::exporting
