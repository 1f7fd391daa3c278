// A backup's database: whatever the file holds (views, triggers, damaged
// pages, tables of another shape), reading its rows ends in rows or a
// refusal (velloran::Error), never in a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "db/backup_store.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = velloran::fuzzing::input_file(data, size, ".db");
  if (path.empty()) return 0;
  try {
    velloran::db::read_backup_rows(path.string());
  } catch (const velloran::Error&) {
  }
  return 0;
}
