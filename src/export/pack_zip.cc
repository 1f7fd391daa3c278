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

namespace {

// An archive opened read-only, closed on every path out.
class ReadArchive {
 public:
  explicit ReadArchive(const fs::path& zip_path) {
    int code = 0;
    archive_ = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
    if (!archive_) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw Error("Cannot open " + zip_path.filename().string() + ": " + message);
    }
  }
  ~ReadArchive() { zip_discard(archive_); }
  ReadArchive(const ReadArchive&) = delete;
  ReadArchive& operator=(const ReadArchive&) = delete;
  zip_t* get() const { return archive_; }

 private:
  zip_t* archive_ = nullptr;
};

}  // namespace

std::vector<std::string> zip_member_names(const fs::path& zip_path) {
  ReadArchive archive(zip_path);
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS)) {
      names.emplace_back(name);
    }
  }
  return names;
}

std::string read_zip_member(const fs::path& zip_path, const std::string& name) {
  ReadArchive archive(zip_path);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive.get(), name.c_str(), 0, &st) != 0) throw Error("No member " + name + " in the zip");
  zip_file_t* file = zip_fopen(archive.get(), name.c_str(), 0);
  if (!file) throw Error("Cannot open member " + name + ": " + zip_message(archive.get()));
  std::string bytes(static_cast<size_t>(st.size), '\0');
  const zip_int64_t got = bytes.empty() ? 0 : zip_fread(file, bytes.data(), st.size);
  zip_fclose(file);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw Error("Cannot read member " + name);
  return bytes;
}

}  // namespace velloran::exporting
