/*
 * Wraps GIO's trash call and releases its objects on success and failure alike, with permanent
 * deletion as the fallback.
 */
#include "common/trash.h"

#include <gio/gio.h>

namespace velloran {

namespace fs = std::filesystem;

bool move_to_trash(const fs::path& path, std::string* error) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &err);
  if (!ok && error) *error = err ? err->message : "no trash available";
  if (err) g_error_free(err);
  g_object_unref(file);
  return ok;
}

bool trash_or_delete(const fs::path& path) {
  std::string error;
  if (move_to_trash(path, &error)) return true;
  std::error_code ec;
  fs::remove_all(path, ec);
  // Judged by what is left on disk, so a path that was already gone counts as done.
  return !fs::exists(path, ec);
}

}  // namespace velloran
