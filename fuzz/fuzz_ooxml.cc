// Office Open XML packages: any input ends in content or an
// OfficeExtractError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parsers/office/office_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* format : {"docx", "xlsx", "pptx"}) {
    try {
      velloran::ingestion::office::extract_office_text(bytes, format, "fuzz",
                                                       velloran::ingestion::office::ExtractMode::kMarkdown);
    } catch (const velloran::ingestion::office::OfficeExtractError&) {
    }
  }
  return 0;
}
