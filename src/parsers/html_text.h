// The readable text of an HTML document: what a person sees in the body,
// with block elements on their own lines and images marked.
#pragma once

#include <string>
#include <string_view>

namespace velloran::ingestion {

// head, style and script are left out (a body start tag ends any of them
// left open); img becomes "[image: alt]" or "[image]" on its own line; li
// starts "• "; block elements break lines; character and entity references
// are decoded. Lines trimmed, blank runs shrunk to one, the whole trimmed.
// Never fails: a tag cut off at the end keeps what came before it.
std::string html_to_text(std::string_view html);

// `text` with its character and entity references decoded; an unknown name
// stays as it is.
std::string decode_html_references(std::string_view text);

}  // namespace velloran::ingestion
