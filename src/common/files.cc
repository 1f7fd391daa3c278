/*
 * Replaces files whole, reads them whole or up to a limit, tells whether a disk has room, and
 * sizes buffers for block reads. The functions share no state and can be called in any order.
 * Failed writes surface as Error and failed reads as ValueError, while the space check and the
 * buffer sizing fall back to an answer instead of throwing for a failed size query.
 */
#include "common/files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/errors.h"

namespace velloran {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    // The inner scope closes the stream before the rename. A failed open needs no check of its
    // own: the stream stays failed through write and flush and is caught below.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      throw Error("Cannot write " + path.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw Error("Cannot write " + path.string() + ": " + ec.message());
  }
}

std::optional<uint64_t> short_of_space(const std::filesystem::path& folder, uint64_t bytes) {
  constexpr uint64_t kSpare = uint64_t{256} << 20;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec) return std::nullopt;
  // Comparing first keeps the unsigned subtraction from wrapping. With 1000 MiB free, a request
  // for 744 MiB leaves exactly 256 and fits; 745 does not.
  if (bytes <= space.available && space.available - bytes >= kSpare) return std::nullopt;
  return space.available;
}

std::string gigabytes_text(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text;
}

// Clamping before adding one caps the size at 1 MiB and keeps the largest `whole` from wrapping to
// 0: 0 gives 1 byte, 1000 gives 1001, 5 MiB gives 1048576. size_ must stay declared before bytes_,
// which is allocated from it.
ReadBuffer::ReadBuffer(uint64_t whole)
    : size_(static_cast<size_t>(std::min<uint64_t>(whole, (uint64_t{1} << 20) - 1) + 1)),
      bytes_(std::make_unique_for_overwrite<char[]>(size_)) {}

ReadBuffer ReadBuffer::for_file(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ReadBuffer(ec ? uintmax_t{1} << 20 : size);
}

std::string read_file_prefix(const std::filesystem::path& path, size_t limit, uint64_t* whole_size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("Cannot read " + path.string());
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) throw ValueError("Cannot read " + path.string());
  if (whole_size) *whole_size = static_cast<uint64_t>(size);
  std::string bytes(std::min<uint64_t>(static_cast<uint64_t>(size), limit), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after it was measured gives fewer bytes; that sets eof and fail but not
  // bad, so the shorter text is returned.
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) throw ValueError("Cannot read " + path.string());
  return bytes;
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("Cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ValueError("Cannot read " + path.string());
  return bytes;
}

}  // namespace velloran
