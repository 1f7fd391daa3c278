/*
 * Copies the old data folder only while the new one is absent; once that exists, even empty, later
 * calls do nothing.
 */
#include "api/legacy_folder.h"

namespace velloran::api {

namespace fs = std::filesystem;

bool migrate_legacy_folder(const fs::path& home, std::ostream& notice) {
  fs::path old_dir = home / ".kvx";
  fs::path new_dir = home / ".velloran";
  std::error_code ec;
  if (!fs::exists(old_dir, ec) || fs::exists(new_dir, ec)) return false;
  // Symbolic links are copied as links, so what they point to is not duplicated.
  fs::copy(old_dir, new_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  notice << "Migrated workspace " << old_dir.string() << " \u2192 " << new_dir.string()
         << ". Old directory left in place; remove it manually when ready." << std::endl;
  return true;
}

}  // namespace velloran::api
