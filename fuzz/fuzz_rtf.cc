// The RTF reader never fails: any input gives text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/rtf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velloran::ingestion::rtf_to_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
