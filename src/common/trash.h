// Moving files and folders to the operating system's trash, so that an
// operator who deleted something by mistake can take it back. Where no trash
// is available the caller decides what to do instead.
#pragma once

#include <filesystem>
#include <string>

namespace velloran {

// Moves `path` to the user's trash. False with `error` filled when there is
// no trash or the move failed.
bool move_to_trash(const std::filesystem::path& path, std::string* error = nullptr);

// To the trash, else deleted outright. False when it is still there.
bool trash_or_delete(const std::filesystem::path& path);

}  // namespace velloran
