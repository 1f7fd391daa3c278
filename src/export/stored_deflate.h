// A file as a zip member of deflate's stored blocks: deflate at its "no
// compression" level, for members whose bytes are compressed already.
// The member reads back like any deflated one and costs no more to write
// than reading the file twice (once for its CRC).
#pragma once

#include <zip.h>

#include <filesystem>

namespace velloran::exporting {

// A libzip source serving `file` as a finished deflate stream with its
// size, CRC and method stated, so libzip writes it as it is. Reads the file
// once now for its CRC, again while the archive is written; never holds it
// whole. Throws Error when the file cannot be read; the source fails the
// archive's write when the file has changed length since.
zip_source_t* stored_deflate_source(zip_t* archive, const std::filesystem::path& file);

}  // namespace velloran::exporting
