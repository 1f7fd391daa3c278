#include "export/stored_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/hash.h"

namespace velloran::exporting {

namespace fs = std::filesystem;

namespace {

// A file handed to libzip as a finished deflate stream of stored blocks
// (RFC 1951 block type 00: a header byte, the length and its complement,
// then up to 65,535 bytes as they are). libzip writes data whose method and
// CRC its source states as it is, so the file is read twice: once here for
// its CRC, once while the zip is written; the member is never held whole.
class StoredDeflateFile {
 public:
  static constexpr uint64_t kBlock = 65535;
  static constexpr uint64_t kHeader = 5;
  static constexpr size_t kReadAhead = 256 << 10;

  StoredDeflateFile(const fs::path& path, std::optional<uint32_t> crc) : path_(path) {
    zip_error_init(&error_);
    std::error_code ec;
    size_ = fs::file_size(path, ec);
    if (ec) throw Error("Cannot read " + path.string() + ": " + ec.message());
    const auto written = fs::last_write_time(path, ec);
    if (!ec) {
      mtime_ = static_cast<time_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch())
              .count());
    }
    crc_ = crc ? *crc : file_crc();
  }
  ~StoredDeflateFile() {
    close();
    zip_error_fini(&error_);
  }
  StoredDeflateFile(const StoredDeflateFile&) = delete;
  StoredDeflateFile& operator=(const StoredDeflateFile&) = delete;

  // libzip's callback; `self` is the StoredDeflateFile, freed on ZIP_SOURCE_FREE.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* me = static_cast<StoredDeflateFile*>(self);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        return me->open();
      case ZIP_SOURCE_READ:
        return me->read(static_cast<unsigned char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        me->close();
        return 0;
      case ZIP_SOURCE_STAT:
        return me->stat(static_cast<zip_stat_t*>(data), len);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&me->error_, data, len);
      case ZIP_SOURCE_FREE:
        delete me;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&me->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  // An empty file is one empty final block.
  uint64_t blocks() const { return std::max<uint64_t>(1, (size_ + kBlock - 1) / kBlock); }
  uint64_t deflated_size() const { return size_ + blocks() * kHeader; }

  uint32_t file_crc() const {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "rb"), &std::fclose);
    if (!f) throw Error("Cannot read " + path_.string());
    ReadBuffer buf(size_);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0;) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
      total += n;
    }
    if (std::ferror(f.get()) || total != size_) throw Error("Cannot read " + path_.string());
    return static_cast<uint32_t>(crc);
  }

  zip_int64_t open() {
    file_ = std::fopen(path_.c_str(), "rb");
    if (!file_) {
      zip_error_set(&error_, ZIP_ER_OPEN, errno);
      return -1;
    }
    // libzip asks for a few kilobytes at a time; read the file in larger steps.
    std::setvbuf(file_, nullptr, _IOFBF, kReadAhead);
    emitted_ = 0;
    header_at_ = header_len_ = 0;
    left_in_block_ = 0;
    blocks_started_ = 0;
    return 0;
  }

  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  // The next block's header, once the block before it is out.
  void start_block() {
    const uint64_t len = std::min(kBlock, size_ - emitted_);
    const bool last = emitted_ + len == size_;
    header_[0] = last ? 1 : 0;  // BFINAL, BTYPE 00; the block starts on a byte
    header_[1] = static_cast<unsigned char>(len & 0xff);
    header_[2] = static_cast<unsigned char>(len >> 8);
    header_[3] = static_cast<unsigned char>(~len & 0xff);
    header_[4] = static_cast<unsigned char>((~len >> 8) & 0xff);
    header_at_ = 0;
    header_len_ = kHeader;
    left_in_block_ = len;
    ++blocks_started_;
  }

  zip_int64_t read(unsigned char* out, zip_uint64_t len) {
    zip_uint64_t given = 0;
    while (given < len) {
      if (header_at_ < header_len_) {
        const uint64_t n = std::min<uint64_t>(len - given, header_len_ - header_at_);
        std::memcpy(out + given, header_.data() + header_at_, n);
        header_at_ += n;
        given += n;
        continue;
      }
      if (left_in_block_ > 0) {
        const size_t n = std::fread(out + given, 1, std::min<uint64_t>(len - given, left_in_block_), file_);
        if (n == 0) {
          // The file shrank since its CRC was taken: fail rather than write a member that lies.
          zip_error_set(&error_, ZIP_ER_READ, std::ferror(file_) ? errno : 0);
          return -1;
        }
        left_in_block_ -= n;
        emitted_ += n;
        given += n;
        continue;
      }
      if (blocks_started_ == blocks()) break;
      start_block();
    }
    return static_cast<zip_int64_t>(given);
  }

  zip_int64_t stat(zip_stat_t* st, zip_uint64_t len) {
    if (len < sizeof(zip_stat_t)) {
      zip_error_set(&error_, ZIP_ER_INVAL, 0);
      return -1;
    }
    zip_stat_init(st);
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    st->size = size_;
    st->comp_size = deflated_size();
    st->comp_method = ZIP_CM_DEFLATE;
    st->crc = crc_;
    if (mtime_ != 0) {
      st->valid |= ZIP_STAT_MTIME;
      st->mtime = mtime_;
    }
    return sizeof(zip_stat_t);
  }

  fs::path path_;
  uint64_t size_ = 0;
  uint32_t crc_ = 0;
  time_t mtime_ = 0;
  zip_error_t error_;
  FILE* file_ = nullptr;
  uint64_t emitted_ = 0;  // file bytes handed out
  std::array<unsigned char, kHeader> header_{};
  uint64_t header_at_ = 0, header_len_ = 0;
  uint64_t left_in_block_ = 0;
  uint64_t blocks_started_ = 0;
};

}  // namespace

zip_source_t* stored_deflate_source(zip_t* archive, const fs::path& file, std::optional<uint32_t> crc) {
  auto state = std::make_unique<StoredDeflateFile>(file, crc);
  zip_source_t* source = zip_source_function(archive, &StoredDeflateFile::callback, state.get());
  if (!source) {
    const char* text = zip_strerror(archive);
    throw Error("Cannot read " + file.string() + ": " + (text ? text : "unknown zip error"));
  }
  state.release();  // libzip owns it now and frees it through ZIP_SOURCE_FREE
  return source;
}

CopiedFile copy_file_digested(const fs::path& from, const fs::path& to) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(from.c_str(), "rb"), &std::fclose);
  if (!in) throw Error("Cannot read " + from.string());
  ReadBuffer buf = ReadBuffer::for_file(from);
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(to.c_str(), "wb"), &std::fclose);
  if (!out) throw Error("Cannot write " + to.string());
  std::setvbuf(out.get(), nullptr, _IONBF, 0);  // each block is written whole as it is
  Sha256 sha;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool ok = true;
  for (size_t n; ok && (n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0;) {
    sha.update(std::string_view(buf.data(), n));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    ok = std::fwrite(buf.data(), 1, n, out.get()) == n;
  }
  const bool read_ok = !std::ferror(in.get());
  ok = ok && std::fclose(out.release()) == 0;
  if (!read_ok || !ok) {
    std::error_code ignored;
    fs::remove(to, ignored);
    throw Error(read_ok ? "Cannot write " + to.string() : "Cannot read " + from.string());
  }
  return {sha.hex_digest(), static_cast<uint32_t>(crc)};
}

}  // namespace velloran::exporting
