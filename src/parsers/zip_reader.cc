#include "parsers/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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

// The zip's file as libzip reads it, reading ahead in large blocks: libzip
// asks for a few kilobytes at a time, and its own file source passes each
// request to a stream that reads the file 4 KiB at a time, a system call
// each. Invariant: `held_` bytes of the file from `held_at_` are in the block.
class ReadAheadFile {
 public:
  static constexpr uint64_t kBlock = 256 << 10;

  // Null, with `error` set as libzip's own file source would set it, when
  // the file cannot be opened or is not a regular file.
  static ReadAheadFile* open(const fs::path& path, zip_error_t* error) {
    // Not blocking: a pipe named as the zip is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    int code = 0;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      code = errno;
    } else if (!S_ISREG(st.st_mode)) {
      code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (code != 0) {
      if (fd >= 0) ::close(fd);
      zip_error_set(error, code == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN, code == ENOENT ? 0 : code);
      return nullptr;
    }
    return new ReadAheadFile(fd, static_cast<uint64_t>(st.st_size), st.st_mtime);
  }
  ~ReadAheadFile() {
    ::close(fd_);
    zip_error_fini(&error_);
  }
  ReadAheadFile(const ReadAheadFile&) = delete;
  ReadAheadFile& operator=(const ReadAheadFile&) = delete;

  // libzip's callback; `self` is freed on ZIP_SOURCE_FREE.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* me = static_cast<ReadAheadFile*>(self);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      case ZIP_SOURCE_OPEN:
        me->position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return me->read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT:
        return me->stat(data, len);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(me->position_, me->size_, data, len, &me->error_);
        if (to < 0) return -1;
        me->position_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(me->position_);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&me->error_, data, len);
      case ZIP_SOURCE_FREE:
        delete me;
        return 0;
      default:
        zip_error_set(&me->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  ReadAheadFile(int fd, uint64_t size, time_t mtime) : fd_(fd), size_(size), mtime_(mtime), block_(new char[kBlock]) {
    zip_error_init(&error_);
  }

  zip_int64_t stat(void* data, zip_uint64_t len) {
    if (len < sizeof(zip_stat_t)) {
      zip_error_set(&error_, ZIP_ER_INVAL, 0);
      return -1;
    }
    auto* st = static_cast<zip_stat_t*>(data);
    zip_stat_init(st);
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    st->size = size_;
    st->mtime = mtime_;
    return sizeof(zip_stat_t);
  }

  // Up to `len` bytes at the position; fewer only at the end of the file
  // (one that shrank since it was opened ends early, which libzip reports).
  zip_int64_t read(char* out, uint64_t len) {
    uint64_t given = 0;
    while (given < len) {
      uint64_t n = 0;
      if (position_ >= held_at_ && position_ < held_at_ + held_) {
        n = std::min(len - given, held_at_ + held_ - position_);
        std::memcpy(out + given, block_.get() + (position_ - held_at_), n);
      } else {
        const bool direct = len - given >= kBlock;  // large enough to go straight to the caller
        const ssize_t got = ::pread(fd_, direct ? out + given : block_.get(), direct ? len - given : kBlock,
                                    static_cast<off_t>(position_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          zip_error_set(&error_, ZIP_ER_READ, errno);
          return -1;
        }
        if (got == 0) break;
        if (!direct) {
          held_at_ = position_;
          held_ = static_cast<uint64_t>(got);
          continue;
        }
        n = static_cast<uint64_t>(got);
      }
      position_ += n;
      given += n;
    }
    return static_cast<zip_int64_t>(given);
  }

  int fd_;
  uint64_t size_;
  time_t mtime_;
  zip_error_t error_;
  std::unique_ptr<char[]> block_;  // left uninitialised: only bytes read are kept
  uint64_t held_at_ = 0, held_ = 0;
  uint64_t position_ = 0;
};

}  // namespace

ZipReader::ZipReader(const fs::path& zip_path, bool strict) {
  zip_error_t error;
  zip_error_init(&error);
  ReadAheadFile* file = ReadAheadFile::open(zip_path, &error);
  zip_source_t* source = file ? zip_source_function_create(&ReadAheadFile::callback, file, &error) : nullptr;
  if (file && !source) delete file;
  archive_ = source ? zip_open_from_source(source, ZIP_RDONLY | (strict ? ZIP_CHECKCONS : 0), &error) : nullptr;
  if (!archive_) {
    if (source) zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error("Cannot open " + zip_path.filename().string() + ": " + message);
  }
  zip_error_fini(&error);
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
