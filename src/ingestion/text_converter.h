// The text family — plain text, CSV, HTML and RTF — re-rendered as PDFs of
// plain readable text: every word on the page, CSV as one table so the
// detectors can match values against column headers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/conversion.h"
#include "ingestion/source_limits.h"

namespace velloran::ingestion {

struct DecodedText {
  std::string text;  // UTF-8
  std::vector<ConversionWarning> warnings;
};

// UTF-8 (a leading byte-order mark dropped), else Windows-1252 (with a note),
// else Latin-1 (action required: some characters may be wrong).
DecodedText decode_text_bytes(std::string_view bytes);

// txt, csv, htm, html or rtf from `source` into the PDF `dest`, at most
// `limit` bytes of it: a text-family file is re-typeset whole in memory, so a
// larger one (a log export of gigabytes) is converted up to the limit, with an
// action-required warning saying what was left out, and never read in full.
ConversionResult convert_text(const std::filesystem::path& source, const std::filesystem::path& dest,
                              const std::string& file_format, size_t limit = kTextFileLimit);

}  // namespace velloran::ingestion
