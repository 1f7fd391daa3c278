// The file libzip writes an archive of ours into, as a libzip source.
//
// libzip hands its output over a few kilobytes at a time; written as it
// comes, a pack's zip costs more in system calls than in copying. The
// target gathers it into large blocks instead. Invariant: the block held
// is always the tail of what was written, [held_at, size); every byte
// before it is in the file. A write below the held block (libzip going back
// to rewrite a member's local header once the member is out) goes to the
// file at once.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace velloran::exporting {

class ZipFileTarget {
 public:
  // Writes `path` (created or truncated when libzip begins to write).
  explicit ZipFileTarget(std::filesystem::path path);
  ~ZipFileTarget();
  ZipFileTarget(const ZipFileTarget&) = delete;
  ZipFileTarget& operator=(const ZipFileTarget&) = delete;

  // A source for zip_open_from_source(…, ZIP_CREATE | ZIP_TRUNCATE, …) that
  // writes through this target, which must outlive the archive. Null with
  // `error` set when libzip cannot make it.
  zip_source_t* make_source(zip_error_t* error);

 private:
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd);
  zip_int64_t begin_write();
  zip_int64_t write(const char* data, uint64_t len);
  zip_int64_t seek_write(const void* args, uint64_t len);
  zip_int64_t commit_write();
  void rollback_write();
  bool flush();
  bool write_at(uint64_t offset, const char* data, uint64_t len);
  zip_int64_t failed(int zip_code, int system_code);

  std::filesystem::path path_;
  zip_error_t error_;
  int fd_ = -1;
  std::unique_ptr<char[]> block_;
  uint64_t held_at_ = 0, held_ = 0;  // the held block: file offset and bytes
  uint64_t position_ = 0, size_ = 0;
};

}  // namespace velloran::exporting
