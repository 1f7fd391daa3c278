// Handoff bundles: any file ends in a validation or a ValidationError (or
// another refusal in words), never in a crash, a hang or unbounded memory.
// The zip reader, the manifest's JSON and its schema are all on this path.
#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "fuzz_input_file.h"
#include "ingestion/handoff_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = velloran::fuzzing::input_file(data, size, ".zip");
  if (path.empty()) return 0;
  try {
    velloran::ingestion::validate_bundle(path);
  } catch (const velloran::Error&) {
  }
  return 0;
}
