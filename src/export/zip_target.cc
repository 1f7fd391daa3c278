#include "export/zip_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/hash.h"

namespace velloran::exporting {

namespace {

// Large enough that a system call's cost vanishes against the copy.
constexpr uint64_t kBlock = 1 << 20;

}  // namespace

ZipFileTarget::ZipFileTarget(std::filesystem::path path, bool digest) : path_(std::move(path)), digest_(digest) {
  zip_error_init(&error_);
}

ZipFileTarget::~ZipFileTarget() {
  stop_hashing();
  if (fd_ >= 0) ::close(fd_);
  zip_error_fini(&error_);
}

std::string ZipFileTarget::sha256() {
  if (!digest_) return "";
  stop_hashing();  // finished already when the write was committed
  return !hex_.empty() ? hex_ : sha256_file_hex(path_);
}

void ZipFileTarget::publish(uint64_t ready, bool whole) {
  if (!digest_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready_ = std::max(ready_, ready);
    whole_ = whole_ || whole;
  }
  moved_.notify_one();
}

void ZipFileTarget::stop_hashing() {
  if (!hasher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = !whole_ || stopped_;
  }
  moved_.notify_one();
  hasher_.join();
}

void ZipFileTarget::hash_settled() {
  Sha256 sha;
  std::unique_ptr<char[]> chunk(new char[kBlock]);
  uint64_t hashed = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    moved_.wait(lock, [&] { return stopped_ || ready_ > hashed || whole_; });
    if (stopped_) return;
    if (whole_ && ready_ == hashed) break;
    const uint64_t upto = ready_;
    lock.unlock();
    while (hashed < upto) {
      const ssize_t n = ::pread(fd_, chunk.get(), std::min(kBlock, upto - hashed), static_cast<off_t>(hashed));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the digest comes from the finished file
      sha.update(std::string_view(chunk.get(), static_cast<size_t>(n)));
      hashed += static_cast<uint64_t>(n);
    }
    lock.lock();
  }
  hex_ = sha.hex_digest();
}

zip_source_t* ZipFileTarget::make_source(zip_error_t* error) {
  return zip_source_function_create(&ZipFileTarget::callback, this, error);
}

zip_int64_t ZipFileTarget::callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* me = static_cast<ZipFileTarget*>(self);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
      // Nothing to read before the archive is written: libzip starts a new
      // one, as for a file that is not there yet.
      return me->failed(ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_TELL:
      return 0;  // an archive being made has no old bytes to read
    case ZIP_SOURCE_SEEK:
      return me->failed(ZIP_ER_SEEK, EINVAL);
    case ZIP_SOURCE_BEGIN_WRITE:
      return me->begin_write();
    case ZIP_SOURCE_WRITE:
      return me->write(static_cast<const char*>(data), len);
    case ZIP_SOURCE_SEEK_WRITE:
      return me->seek_write(data, len);
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(me->position_);
    case ZIP_SOURCE_COMMIT_WRITE:
      return me->commit_write();
    case ZIP_SOURCE_ROLLBACK_WRITE:
      me->rollback_write();
      return 0;
    case ZIP_SOURCE_REMOVE:
      if (::unlink(me->path_.c_str()) != 0 && errno != ENOENT) return me->failed(ZIP_ER_REMOVE, errno);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&me->error_, data, len);
    case ZIP_SOURCE_FREE:
      return 0;  // the target belongs to its caller
    default:
      return me->failed(ZIP_ER_OPNOTSUPP, 0);
  }
}

zip_int64_t ZipFileTarget::failed(int zip_code, int system_code) {
  zip_error_set(&error_, zip_code, system_code);
  return -1;
}

zip_int64_t ZipFileTarget::begin_write() {
  stop_hashing();
  if (fd_ >= 0) ::close(fd_);
  // Read back by the hashing thread, so opened for reading too; the
  // permissions are what the umask leaves, as for any file we create.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return failed(ZIP_ER_OPEN, errno);
  // Nothing may throw back through libzip: a block that cannot be had is
  // libzip's memory error, a thread that cannot be had leaves the digest to
  // the finished file.
  if (!block_) block_.reset(new (std::nothrow) char[kBlock]);  // left uninitialised: only written bytes are kept
  if (!block_) return failed(ZIP_ER_MEMORY, 0);
  held_at_ = held_ = position_ = size_ = settled_ = 0;
  ready_ = 0;
  whole_ = stopped_ = spoiled_ = false;
  hex_.clear();
  if (digest_) {
    try {
      hasher_ = std::thread([this] {
        try {
          hash_settled();
        } catch (...) {
          hex_.clear();  // the digest comes from the finished file
        }
      });
    } catch (const std::system_error&) {
    }
  }
  return 0;
}

bool ZipFileTarget::write_at(uint64_t offset, const char* data, uint64_t len) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd_, data, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      zip_error_set(&error_, ZIP_ER_WRITE, n < 0 ? errno : ENOSPC);
      return false;
    }
    offset += static_cast<uint64_t>(n);
    data += n;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

bool ZipFileTarget::flush() {
  if (held_ == 0) return true;
  if (!write_at(held_at_, block_.get(), held_)) return false;
  held_at_ += held_;
  held_ = 0;
  publish(std::min(settled_, held_at_), false);
  return true;
}

zip_int64_t ZipFileTarget::write(const char* data, uint64_t len) {
  if (fd_ < 0) return failed(ZIP_ER_WRITE, EBADF);
  if (position_ < settled_ && !spoiled_) {
    // Not what libzip does; the digest comes from the finished file.
    spoiled_ = true;
    stop_hashing();
  }
  const uint64_t asked = len;
  while (len > 0) {
    uint64_t n = 0;
    if (position_ < held_at_) {
      // Below the held block: already in the file, rewritten there.
      n = std::min(len, held_at_ - position_);
      if (!write_at(position_, data, n)) return -1;
    } else if (position_ - held_at_ == kBlock) {
      if (!flush()) return -1;  // the block is full and this write extends it
      continue;
    } else {
      // Within the held block or just past its end (never beyond: seeks stop at the end).
      const uint64_t at = position_ - held_at_;
      n = std::min(len, kBlock - at);
      std::memcpy(block_.get() + at, data, n);
      held_ = std::max(held_, at + n);
    }
    position_ += n;
    data += n;
    len -= n;
    size_ = std::max(size_, position_);
  }
  return static_cast<zip_int64_t>(asked);
}

zip_int64_t ZipFileTarget::seek_write(const void* args, uint64_t len) {
  const zip_int64_t to = zip_source_seek_compute_offset(position_, size_, const_cast<void*>(args), len, &error_);
  if (to < 0) return -1;
  // Past the end would leave a gap the held block cannot stand for; libzip
  // only ever goes back to a header or on to the end.
  if (static_cast<uint64_t>(to) > size_) return failed(ZIP_ER_SEEK, EINVAL);
  // Going back (to rewrite the header of the member just written) settles what lies before.
  if (static_cast<uint64_t>(to) < position_) {
    settled_ = std::max(settled_, static_cast<uint64_t>(to));
    publish(std::min(settled_, held_at_), false);
  }
  position_ = static_cast<uint64_t>(to);
  return 0;
}

zip_int64_t ZipFileTarget::commit_write() {
  if (fd_ < 0) return failed(ZIP_ER_WRITE, EBADF);
  const bool written = flush();
  if (written) publish(size_, true);
  stop_hashing();  // waits for the digest of the whole file
  const int closed = ::close(fd_);
  const int close_errno = errno;
  fd_ = -1;
  if (!written) return -1;
  if (closed != 0) return failed(ZIP_ER_CLOSE, close_errno);
  return 0;
}

void ZipFileTarget::rollback_write() {
  stop_hashing();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = 0;
  ::unlink(path_.c_str());
}

}  // namespace velloran::exporting
