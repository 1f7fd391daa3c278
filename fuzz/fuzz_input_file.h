// The fuzzer's input written to a file of this process's own, for readers
// that take a path (archives, databases). Reused across inputs.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace velloran::fuzzing {

// The path written, or an empty path when it could not be written.
// `suffix` names the kind (".zip", ".db"); a database's side files go first.
inline std::filesystem::path input_file(const uint8_t* data, size_t size, const std::string& suffix) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-input-" + std::to_string(::getpid()) + suffix);
  std::error_code ec;
  for (const char* side : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + side, ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  return written ? path : std::filesystem::path();
}

}  // namespace velloran::fuzzing
