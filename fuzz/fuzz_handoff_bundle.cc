// Handoff bundles: any file ends in a validation or a ValidationError (or
// another refusal in words), never in a crash, a hang or unbounded memory.
// The zip reader, the manifest's JSON and its schema are all on this path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "ingestion/handoff_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-bundle-" + std::to_string(::getpid()) + ".zip");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    velloran::ingestion::validate_bundle(path);
  } catch (const velloran::Error&) {
  }
  return 0;
}
