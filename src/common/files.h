// Whole-file writes that a reader never sees half done: the bytes go to
// "<path>.partial" first and are renamed over `path` once flushed. A failed
// write leaves the old file (if any) in place and throws `Error`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole file; ValueError when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// Whether `bytes`, with a quarter of a gigabyte to spare, would not fit in
// what is free on the disk holding `folder` (made when missing): the free
// bytes when they would not; nullopt when they fit or the free space cannot
// be told (the writes themselves will then say).
std::optional<uint64_t> short_of_space(const std::filesystem::path& folder, uint64_t bytes);
// "4.0 GB": bytes in gigabytes with one decimal, for the operator's sentences.
std::string gigabytes_text(uint64_t bytes);

// Room for reading a file or a stream block by block: for one of `whole`
// bytes, that many and one more (so its first short read ends it), at most
// 1 MiB; left uninitialised since each read overwrites what it uses. Most
// files read this way are small (a manifest, a page's PDF); a zero-filled
// mebibyte for each of them cost more than reading them.
class ReadBuffer {
 public:
  explicit ReadBuffer(uint64_t whole);
  // Sized for the file at `path` (1 MiB when its size cannot be told).
  static ReadBuffer for_file(const std::filesystem::path& path);
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// At most the first `limit` bytes of the file, so memory stays bounded
// whatever its size; `whole_size` (when given) receives the file's size.
// ValueError when it cannot be read.
std::string read_file_prefix(const std::filesystem::path& path, size_t limit, uint64_t* whole_size = nullptr);

}  // namespace velloran
