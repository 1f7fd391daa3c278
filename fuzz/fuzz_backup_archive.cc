// Backup archives: the zip and its manifest end in the manifest or a
// refusal in words (BackupReadError), never in a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "backup/backup_restore.h"
#include "common/errors.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = velloran::fuzzing::input_file(data, size, ".zip");
  if (path.empty()) return 0;
  try {
    velloran::backup::read_manifest(path);
  } catch (const velloran::Error&) {
  }
  return 0;
}
