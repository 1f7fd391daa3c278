// A backup's database: whatever the file holds (views, triggers, damaged
// pages, tables of another shape), reading its rows ends in rows or a
// refusal (velloran::Error), never in a crash or a hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "db/backup_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-backup-" + std::to_string(::getpid()) + ".db");
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix, ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    velloran::db::read_backup_rows(path.string());
  } catch (const velloran::Error&) {
  }
  return 0;
}
