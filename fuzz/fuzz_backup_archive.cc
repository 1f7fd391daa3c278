// Backup archives: the zip and its manifest end in the manifest or a
// refusal in words (BackupReadError), never in a crash or a hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "backup/backup_restore.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-backup-" + std::to_string(::getpid()) + ".zip");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    velloran::backup::read_manifest(path);
  } catch (const velloran::Error&) {
  }
  return 0;
}
