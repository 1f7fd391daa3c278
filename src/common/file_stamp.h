// What a file is on disk at this moment — device, inode, size and
// modification time — so that something read from it can be kept and told
// apart from a file changed, or replaced by a rename, since. Plain data:
// safe to hold and compare inside C error frames.
#pragma once

#include <sys/stat.h>

#include <optional>

namespace velloran {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {0, 0};

  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// None when the file cannot be looked at.
inline std::optional<FileStamp> file_stamp(const char* path) noexcept {
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace velloran
