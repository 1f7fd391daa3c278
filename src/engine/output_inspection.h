// The structural check of a redacted output: a delivered PDF holds its
// pages' drawing and nothing the operator did not see. Any embedded file,
// script, action, XMP metadata, outline, annotation, form, structure tree,
// page label or optional-content setting, and any document information
// beyond the Producer and CreationDate, is a finding. The redactor refuses
// an output with findings, and validation records them, so an unclean
// output can never pass silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::engine {

// The findings, each a short phrase ("embedded files", "JavaScript",
// "document information: Title"), in a fixed order; empty when the output
// is clean. Throws EngineError when the file cannot be opened as a PDF.
std::vector<std::string> unreviewed_structure(const std::filesystem::path& pdf);

// What a redacted output holds, read through one open of it: the text
// layer's characters on each page (invisible text, as an OCR layer is drawn,
// included), in page order, and the findings above.
struct OutputContents {
  std::vector<int64_t> characters_per_page;
  std::vector<std::string> findings;
};

// The contents of the PDF file `pdf`, and of the PDF whose bytes are `pdf`
// (a member read out of a pack, say). Throw EngineError when it cannot be
// opened as a PDF.
OutputContents inspect_output(const std::filesystem::path& pdf);
OutputContents inspect_output_bytes(std::string_view pdf);

// The findings as one phrase list: "embedded files, JavaScript".
std::string describe_findings(const std::vector<std::string>& findings);

}  // namespace velloran::engine
