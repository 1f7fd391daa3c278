// Compound files and the legacy Office readers over them: any input ends in
// a CfbError or an OfficeExtractError, never in a crash, a hang or a read
// out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parsers/compound_file.h"
#include "parsers/office/office_extractor.h"

using namespace velloran::ingestion;

namespace {

void walk(const CompoundFile& f, const CfbEntry& storage, int depth) {
  if (depth > 8) return;
  for (const CfbEntry& e : f.children(storage)) {
    if (e.type == CfbEntry::Type::kStream)
      f.read(e);
    else if (e.type == CfbEntry::Type::kStorage)
      walk(f, e, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    CompoundFile f(bytes);
    walk(f, f.root(), 0);
  } catch (const CfbError&) {
  }
  for (const char* format : {"doc", "xls", "ppt"}) {
    try {
      office::extract_office_content(bytes, format, "fuzz");
    } catch (const office::OfficeExtractError&) {
    }
  }
  return 0;
}
