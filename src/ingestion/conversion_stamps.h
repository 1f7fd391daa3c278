// What every converter puts on the pages it writes to say what they are: the
// provenance note opening a re-typeset document, the footers, and the page
// all converters share (A4, 0.6-inch margins). strip_conversion_stamps
// (conversion.h) is their inverse and must match what is written here.
#pragma once

#include <string>
#include <vector>

#include "ingestion/pdf_layout.h"

namespace velloran::ingestion {

inline constexpr double kConverterMargin = 43.2;  // 0.6 inch

// The provenance note ("Converted from <b>{name}</b> for redaction. …") and
// the space after it; "the source file" when `source_name` is empty.
std::vector<layout::Flowable> provenance_flowables(const std::string& source_name);

// Footer of an Office document: "Re-typeset from {name} ({format})".
std::string retypeset_footer(const std::string& name, const std::string& format);
// Footer of the text family and e-mail: "Re-rendered from {name}".
std::string rerendered_footer(const std::string& name);

layout::PageSetup converter_page(bool landscape = false);

}  // namespace velloran::ingestion
