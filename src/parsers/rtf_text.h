// The text of an RTF document: paragraphs as lines, table cells as tabs,
// pictures and embedded objects marked where they stood, every destination
// that is not body text (font tables, styles, metadata …) left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parsers/conversion_warning.h"

namespace velloran::ingestion {

struct RtfText {
  std::string text;
  std::vector<ConversionWarning> warnings;
};

// Never fails: text without an RTF header is taken as it is (with a note).
// `\'hh` bytes are read in the document's \ansicpg code page when this build
// has it, else Windows-1252.
RtfText rtf_to_text(std::string_view rtf);

}  // namespace velloran::ingestion
