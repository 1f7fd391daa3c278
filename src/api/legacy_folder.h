// The one-time copy of the folder an earlier release kept its data in
// (~/.kvx) to ~/.velloran. The old folder is never removed.
#pragma once

#include <filesystem>
#include <ostream>

namespace velloran::api {

// If `home`/.kvx exists and `home`/.velloran does not, copies the whole tree
// and writes the migration notice to `notice`. Returns true when it copied.
// Throws std::filesystem::filesystem_error when the copy fails: start-up
// must not go on over a half-copied folder.
bool migrate_legacy_folder(const std::filesystem::path& home, std::ostream& notice);

}  // namespace velloran::api
