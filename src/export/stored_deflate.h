// A file as a zip member of deflate's stored blocks: deflate at its "no
// compression" level, for members whose bytes are compressed already.
// The member reads back like any deflated one and costs no more to write
// than reading the file twice (once for its CRC).
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velloran::exporting {

// A libzip source serving `file` as a finished deflate stream with its
// size, CRC and method stated, so libzip writes it as it is. Reads the file
// once now for its CRC (unless `crc` gives it: the caller has just written
// the file and taken it then), again while the archive is written; never
// holds it whole. Throws Error when the file cannot be read. The file must
// not change in between (the folders zipped are the caller's own): one grown
// shorter fails the archive's write, one rewritten in place would leave a
// member whose CRC check fails when it is read.
zip_source_t* stored_deflate_source(zip_t* archive, const std::filesystem::path& file,
                                    std::optional<uint32_t> crc = std::nullopt);

// A file copied to `to` (replaced when present), with the SHA-256 (lowercase
// hex) and CRC-32 of its bytes taken from the one read that copies it: what
// a pack lists for its member and what its zip records. Throws Error when
// either file cannot be read or written; a failed copy leaves no file at `to`.
struct CopiedFile {
  std::string sha256;
  uint32_t crc32 = 0;
};
CopiedFile copy_file_digested(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velloran::exporting
