#include "parsers/zip_reader.h"

#include <zip.h>

#include <sstream>

#include "common/errors.h"
#include "common/files.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;

namespace {

std::string zip_message(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "unknown zip error";
}

}  // namespace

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
      if (st.valid & ZIP_STAT_MTIME) member.modified = static_cast<int64_t>(st.mtime);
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
  ReadBuffer buffer(members_[index].size);
  uint64_t total = 0;
  zip_int64_t got = 0;
  try {
    while ((got = zip_fread(file, buffer.data(), buffer.size())) > 0) {
      total += static_cast<uint64_t>(got);
      // A member never runs past its record: what inflates beyond it is
      // refused before the sink (memory, a file on disk) takes any of it.
      if (total > members_[index].size) {
        throw Error("Cannot read member " + name + ": its length differs from its record");
      }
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

bool escapes_folder(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace velloran::ingestion
