// Office documents re-typeset as plain, readable, redactable PDFs: their
// text through our Office text extractor, laid out with headings, bullets
// and tables that keep their headers; slide decks read slide by slide.
#pragma once

#include <filesystem>
#include <string>

#include "ingestion/conversion.h"
#include "ingestion/source_limits.h"

namespace velloran::ingestion {

// `file_format` is the file's own extension (shown in the footer);
// `parser_format` what it is read as (docm, xlsm, pptm → docx, xlsx, pptx).
// Fails (office::OfficeExtractError) only when the extractor cannot read the
// file at all; a layout problem falls back to plain text with a warning.
// Text past `text_limit` bytes is left out, with an action-required warning.
ConversionResult convert_office(const std::filesystem::path& source, const std::filesystem::path& dest,
                                const std::string& file_format, const std::string& parser_format,
                                size_t text_limit = kTextFileLimit);

}  // namespace velloran::ingestion
