/*
 * Joins a version and a pre-release suffix into its plain and on-screen forms; the suffix is fixed
 * at compile time.
 */
#include "common/version.h"

#ifndef VELLORAN_PRERELEASE
#define VELLORAN_PRERELEASE ""
#endif

namespace velloran {

std::string_view prerelease_suffix() { return VELLORAN_PRERELEASE; }

std::string release_version(std::string_view version, std::string_view suffix) {
  return std::string(version) + std::string(suffix);
}

std::string version_label(std::string_view version, std::string_view suffix) {
  if (suffix.empty()) return std::string(version);
  size_t first = version.find('.');
  // A version with fewer than two dots keeps npos here and is shown whole. "1.2.10" also stays
  // whole, since "10" is not "0".
  size_t second = first == std::string_view::npos ? first : version.find('.', first + 1);
  if (second != std::string_view::npos && version.substr(second + 1) == "0") {
    return std::string(version.substr(0, second)) + " " + std::string(suffix);
  }
  return std::string(version) + " " + std::string(suffix);
}

}  // namespace velloran
