// How much of a source file a converter may hold in memory, and the
// sentences that tell the operator what a limit left out. Converters that
// re-typeset text hold it whole, several times over (the text, its flow of
// paragraphs, the pages); these bounds keep one file's conversion well under
// a gigabyte whatever the file claims or unpacks to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ingestion/conversion.h"

namespace velloran::ingestion {

// The most text one converted document carries (about 5,000 pages of plain
// text): past it the text is cut, with an action-required warning.
inline constexpr size_t kTextFileLimit = size_t{16} << 20;

// Files read whole before parsing (compound Office files, e-mail, RTF under
// an Office name): a larger one is refused in words, never read.
inline constexpr uint64_t kMaxWholeReadBytes = uint64_t{128} << 20;

// "12.3 MB".
std::string megabytes_text(uint64_t bytes);

// The file's bytes, read whole. ConversionError (a sentence naming the file,
// its size and what to do) when it is larger than kMaxWholeReadBytes.
std::string read_whole_source(const std::filesystem::path& path);

// Cuts `text` (UTF-8) to at most `limit` bytes, at the last line break
// before the limit where there is one and never inside a character. False
// when it was no longer than `limit`.
bool cut_text(std::string& text, size_t limit);

// The action-required warning for a document whose `whole` bytes of text
// (or of file, `of_file`) were converted only up to `limit`.
ConversionWarning text_cut_warning(uint64_t whole, size_t limit, bool of_file);

}  // namespace velloran::ingestion
