// The HTML text reader never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velloran::ingestion::html_to_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
