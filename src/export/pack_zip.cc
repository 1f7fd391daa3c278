#include "export/pack_zip.h"

#include <zip.h>

#include <algorithm>
#include <system_error>

#include "common/errors.h"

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

}  // namespace

void zip_folder(const fs::path& folder, const std::string& root_name, const fs::path& zip_path) {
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
    for (const std::string& relative : sorted_relative_files(folder)) {
      const fs::path file = folder / relative;
      zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1) /* to the end */;
      if (!source) throw Error("Cannot read " + file.string() + ": " + zip_message(archive));
      const std::string member = root_name + "/" + relative;
      const zip_int64_t index = zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        zip_source_free(source);
        throw Error("Cannot add " + member + ": " + zip_message(archive));
      }
      if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
        throw Error("Cannot compress " + member + ": " + zip_message(archive));
      }
    }
    // The archive is written here; libzip switches to ZIP64 records on its own when sizes need them.
    if (zip_close(archive) != 0) throw Error("Cannot write " + zip_path.string() + ": " + zip_message(archive));
  } catch (...) {
    zip_discard(archive);
    fs::remove(partial, ignored);
    throw;
  }
  fs::rename(partial, zip_path);
}

ZipReader::ZipReader(const fs::path& zip_path, bool strict) {
  int code = 0;
  archive_ = zip_open(zip_path.c_str(), ZIP_RDONLY | (strict ? ZIP_CHECKCONS : 0), &code);
  if (!archive_) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error("Cannot open " + zip_path.filename().string() + ": " + message);
  }
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    ZipMember member;
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) == 0) {
      member.name = st.name ? st.name : "";
      member.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    }
    member.directory = !member.name.empty() && member.name.back() == '/';
    members_.push_back(std::move(member));
  }
}

ZipReader::~ZipReader() { zip_discard(archive_); }

void ZipReader::read(size_t index, const std::function<void(std::string_view)>& sink) const {
  const std::string& name = members_.at(index).name;
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) throw Error("Cannot open member " + name + ": " + zip_message(archive_));
  std::string buffer(1 << 20, '\0');
  uint64_t total = 0;
  zip_int64_t got = 0;
  try {
    while ((got = zip_fread(file, buffer.data(), buffer.size())) > 0) {
      total += static_cast<uint64_t>(got);
      sink(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
  } catch (...) {
    zip_fclose(file);
    throw;
  }
  std::string message = got < 0 ? (zip_file_strerror(file) ? zip_file_strerror(file) : "read error") : "";
  zip_fclose(file);
  if (got < 0) throw Error("Cannot read member " + name + ": " + message);
  if (total != members_[index].size) throw Error("Cannot read member " + name + ": its length differs from its record");
}

std::string ZipReader::read_all(size_t index, uint64_t limit) const {
  if (members_.at(index).size > limit) {
    throw Error("Member " + members_[index].name + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(members_[index].size));
  read(index, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

std::vector<std::string> zip_member_names(const fs::path& zip_path) {
  const ZipReader archive(zip_path);
  std::vector<std::string> names;
  for (const ZipMember& m : archive.members()) names.push_back(m.name);
  return names;
}

std::string read_zip_member(const fs::path& zip_path, const std::string& name) {
  ZipReader archive(zip_path);
  const std::vector<ZipMember>& members = archive.members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == name) return archive.read_all(i, UINT64_MAX);
  }
  throw Error("No member " + name + " in the zip");
}

}  // namespace velloran::exporting
