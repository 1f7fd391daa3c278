/*
 * Resolves data folders at run time, trying the packaged layout first and the project root
 * compiled into the program second. Nothing is cached, so each call looks at the disk again.
 */
#include "common/resources.h"

#include <system_error>

#ifndef VELLORAN_PROJECT_ROOT
#error "VELLORAN_PROJECT_ROOT must be defined by the build"
#endif

namespace velloran {

namespace fs = std::filesystem;

std::optional<fs::path> packaged_resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Two parents up from the real executable: /opt/app/bin/prog leads to /opt/app/share/velloran.
  fs::path dir = exe.parent_path().parent_path() / "share" / "velloran";
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

fs::path project_root() { return fs::path(VELLORAN_PROJECT_ROOT); }

fs::path contracts_dir() {
  if (auto packaged = packaged_resource_dir()) return *packaged / "shared-contracts";
  return project_root() / "shared-contracts";
}

std::optional<fs::path> web_dist_dir() {
  std::error_code ec;
  if (auto packaged = packaged_resource_dir()) {
    fs::path dist = *packaged / "web" / "dist";
    // A packaged folder without web/dist falls through to the project root.
    if (fs::is_directory(dist, ec)) return dist;
  }
  fs::path dist = project_root() / "web" / "dist";
  if (fs::is_directory(dist, ec)) return dist;
  return std::nullopt;
}

}  // namespace velloran
