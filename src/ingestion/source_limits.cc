/*
 * Bounds how much of a source is read or converted and words the messages that say so. Oversized
 * files are refused before reading, while text already in memory is shortened by cut_text and
 * reported through text_cut_warning.
 */
#include "ingestion/source_limits.h"

#include <cstdio>

#include "common/files.h"

namespace velloran::ingestion {

std::string megabytes_text(uint64_t bytes) {
  char text[32];
  // A megabyte here is 1024 * 1024 bytes, so 1572864 gives "1.5 MB".
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
  return text;
}

std::string read_whole_source(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // A file of exactly the limit is accepted. When the size cannot be found, the read goes ahead.
  if (!ec && size > kMaxWholeReadBytes) {
    throw ConversionError(path.filename().string() + " is " + megabytes_text(size) +
                          "; files of this kind are read whole, and at most " + megabytes_text(kMaxWholeReadBytes) +
                          " are. Save its contents in smaller parts (or as PDF) from the program that made it and "
                          "add those instead.");
  }
  return read_file_bytes(path);
}

bool cut_text(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  size_t keep = limit;
  // Never end inside a UTF-8 sequence: step back over continuation bytes
  // and the lead byte they belong to.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  // For "ab\ncdef" and a limit of 5, this leaves "ab": the line break goes too. A break at
  // position 0 is ignored, since cutting there would leave nothing.
  const size_t line = text.rfind('\n', keep);
  if (line != std::string::npos && line > 0) keep = line;
  text.resize(keep);
  return true;
}

ConversionWarning text_cut_warning(uint64_t whole, size_t limit, bool of_file) {
  const std::string what = of_file ? "This file is " : "This document holds ";
  const std::string of_text = of_file ? "" : " of text";
  const std::string thing = of_file ? "the file" : "the document";
  return {what + megabytes_text(whole) + of_text + "; only its first " + megabytes_text(limit) +
              " were converted, so the rest of it is not in this Matter and was not reviewed. Split " + thing +
              " into parts of at most " + megabytes_text(limit) + " and add them to review all of it.",
          "action_required"};
}

}  // namespace velloran::ingestion
