// The text family — plain text, CSV, HTML and RTF — re-rendered as PDFs of
// plain readable text: every word on the page, CSV as one table so the
// detectors can match values against column headers.
#pragma once

#include <filesystem>
#include <optional>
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

// The text of a file's bytes, in the first way that holds:
//  1. a byte-order mark (UTF-8, UTF-16 or UTF-32, either order) says it;
//  2. the encoding the file declares (an HTML meta charset) reads it whole;
//  3. it is well-formed UTF-8;
//  4. its zero bytes fall as UTF-16's do (a note names the guess);
//  5. most of its bytes above 0x7F read as Cyrillic letters, mostly lower
//     case, in Windows-1251, IBM866 or KOI8-R (a note names the guess);
//  6. Windows-1252 (with a note), else Latin-1 (action required: some
//     characters may be wrong).
DecodedText decode_text_bytes(std::string_view bytes, const std::optional<std::string>& declared = std::nullopt);

// The charset an HTML file declares in its first few kilobytes, if any.
std::optional<std::string> declared_html_charset(std::string_view bytes);

// txt, csv, htm, html or rtf from `source` into the PDF `dest`, at most
// `limit` bytes of it: a text-family file is re-typeset whole in memory, so a
// larger one (a log export of gigabytes) is converted up to the limit, with an
// action-required warning saying what was left out, and never read in full.
ConversionResult convert_text(const std::filesystem::path& source, const std::filesystem::path& dest,
                              const std::string& file_format, size_t limit = kTextFileLimit);

}  // namespace velloran::ingestion
