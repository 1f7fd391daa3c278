// The file libzip writes an archive of ours into, as a libzip source.
//
// libzip hands its output over a few kilobytes at a time; written as it
// comes, a pack's zip costs more in system calls than in copying. The
// target gathers it into large blocks instead. Invariant: the block held
// is always the tail of what was written, [held_at, size); every byte
// before it is in the file. A write below the held block (libzip going back
// to rewrite a member's local header once the member is out) goes to the
// file at once.
//
// On request the target also takes the SHA-256 of the file, on a thread of
// its own while the archive is written. libzip writes each member's local
// header, then its data, then goes back to rewrite that header, and ends
// with the central directory: everything before the place it last went
// back to is settled, and is hashed from the file once written there. Should
// a write ever land below what is settled, the digest is taken from the
// finished file instead: later, never wrong.
#pragma once

#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velloran::exporting {

class ZipFileTarget {
 public:
  // Writes `path` (created or truncated when libzip begins to write), and
  // hashes it when `digest`.
  explicit ZipFileTarget(std::filesystem::path path, bool digest = false);
  ~ZipFileTarget();
  ZipFileTarget(const ZipFileTarget&) = delete;
  ZipFileTarget& operator=(const ZipFileTarget&) = delete;

  // A source for zip_open_from_source(…, ZIP_CREATE | ZIP_TRUNCATE, …) that
  // writes through this target, which must outlive the archive. Null with
  // `error` set when libzip cannot make it.
  zip_source_t* make_source(zip_error_t* error);

  // After libzip has written the archive: the SHA-256 (lowercase hex) of
  // the file, when asked for. Error when it cannot be read.
  std::string sha256();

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
  // The hashing thread's side: hashes what is settled and written as it
  // comes, until told the file is whole (or to stop).
  void hash_settled();
  void publish(uint64_t ready, bool whole);
  void stop_hashing();

  std::filesystem::path path_;
  zip_error_t error_;
  int fd_ = -1;
  std::unique_ptr<char[]> block_;
  uint64_t held_at_ = 0, held_ = 0;  // the held block: file offset and bytes
  uint64_t position_ = 0, size_ = 0;
  uint64_t settled_ = 0;  // libzip does not write below this again
  bool digest_;
  bool spoiled_ = false;  // a write landed below what was settled

  // Shared with the hashing thread, under mu_.
  std::mutex mu_;
  std::condition_variable moved_;
  uint64_t ready_ = 0;    // settled and in the file: may be hashed
  bool whole_ = false;    // ready_ is the file's end
  bool stopped_ = false;  // the writing failed or went where it should not
  std::string hex_;       // the digest, once the thread has hashed the whole file (read after it ends)
  std::thread hasher_;
};

}  // namespace velloran::exporting
