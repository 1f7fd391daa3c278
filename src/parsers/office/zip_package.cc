/*
 * Opens a zip archive through libzip, from memory or from disk, and hands out its parts as
 * strings. Both ways of opening end in open, which takes over the source, makes the archive and
 * lists the names. read then finds a part by name and unpacks it in pieces, holding it to what the
 * part and package limits leave. resolve_part_name works on names alone and needs no archive.
 */
#include "parsers/office/zip_package.h"

#include <zip.h>

#include <algorithm>

namespace velloran::ingestion::office {

// libzip reads straight from bytes_ and does not own it (the 0 passed below), so the string must
// stay unchanged while the archive is open. The destructor closes the archive before the members
// go.
ZipPackage::ZipPackage(std::string bytes) : bytes_(std::move(bytes)) {
  zip_error_t error;
  zip_error_init(&error);
  open(zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error), &error);
}

std::unique_ptr<ZipPackage> ZipPackage::from_file(const std::filesystem::path& path) {
  // The default constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ZipPackage> package(new ZipPackage());
  zip_error_t error;
  zip_error_init(&error);
  package->open(zip_source_file_create(path.c_str(), 0, -1, &error), &error);
  return package;
}

// Takes `error` (initialised) and `source` (null when making it failed).
void ZipPackage::open(zip_source_t* source, zip_error_t* error) {
  if (!source) {
    const std::string why = zip_error_strerror(error);
    zip_error_fini(error);
    throw ZipPackageError("not a readable zip package: " + why);
  }
  archive_ = zip_open_from_source(source, ZIP_RDONLY, error);
  if (!archive_) {
    const std::string why = zip_error_strerror(error);
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this code and has to be freed here.
    zip_source_free(source);
    zip_error_fini(error);
    throw ZipPackageError("not a readable zip package: " + why);
  }
  zip_error_fini(error);
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name) names_.emplace_back(name);
  }
}

ZipPackage::~ZipPackage() {
  // Nothing was changed, so the archive is discarded and not written back. The pointer is null
  // when opening failed in from_file.
  if (archive_) zip_discard(archive_);
}

bool ZipPackage::has(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::optional<std::string> ZipPackage::read(std::string_view name) const {
  const std::string key(name);
  // libzip needs a name ending in a null character, which a string_view does not promise; hence
  // the copy.
  const zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    throw ZipPackageError("part " + key + " cannot be read");
  }
  // What this part may still unpack to: its own bound, or what is left of
  // the package's.
  const size_t room = std::min(kMaxPartBytes, kMaxPackageBytes - std::min(unpacked_, kMaxPackageBytes));
  // With 100 MB already read, room is 28 MB and the message speaks of what is left of the package;
  // with 10 MB read, it is the full 64 MB for one part.
  auto too_large = [&](const std::string& how) {
    return ZipPackageError(key + " " + how + ", more than the " + std::to_string(room >> 20) +
                           " MB of markup this reader takes from " +
                           (room < kMaxPartBytes ? "what is left of a package's" : "one part") +
                           ". Save the document as PDF from the program that made it and add that instead.");
  };
  // The declared size counts only when libzip marks it as present. Checking it here refuses a
  // large part before any of it is unpacked.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > room) {
    throw too_large("would unpack to " + std::to_string(st.size >> 20) + " MB");
  }
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file) throw ZipPackageError("part " + key + " cannot be opened: " + zip_strerror(archive_));
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      // The text belongs to the open file, so it is copied before the file is closed.
      const std::string why = zip_file_strerror(file);
      zip_fclose(file);
      throw ZipPackageError("part " + key + " is damaged: " + why);
    }
    if (n == 0) break;
    // The declared size may lie: the bound holds for what actually unpacks.
    if (out.size() + static_cast<size_t>(n) > room) {
      // The test comes before the append, so out never grows beyond room.
      zip_fclose(file);
      throw too_large("unpacks to more than it declares");
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  zip_fclose(file);
  // Only parts read to their end are counted, and a part read twice counts twice.
  unpacked_ += out.size();
  return out;
}

// For "ppt/slides/slide1.xml" and "../media/a.png", the folder gives ppt and slides, ".." removes
// slides, and the result is "ppt/media/a.png".
std::string resolve_part_name(std::string_view from_part, std::string_view target) {
  std::vector<std::string> parts;
  if (!target.empty() && target[0] == '/') {
    target.remove_prefix(1);
  } else {
    const size_t slash = from_part.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? "" : from_part.substr(0, slash);
    size_t start = 0;
    while (start < folder.size()) {
      size_t end = folder.find('/', start);
      if (end == std::string_view::npos) end = folder.size();
      if (end > start) parts.emplace_back(folder.substr(start, end - start));
      start = end + 1;
    }
  }
  size_t start = 0;
  // A target ending in a slash gives one last empty piece, which is dropped like the one between
  // doubled slashes.
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view piece = target.substr(start, end - start);
    if (piece == "..") {
      // At the package root there is nothing left to remove, so further ".." pieces have no
      // effect.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.emplace_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace velloran::ingestion::office
