// The program's version: the package version, the pre-release suffix of this
// build, and the two forms made from them (the release version used in
// error reports and packs, and the label shown on screen).
#pragma once

#include <string>
#include <string_view>

namespace velloran {

inline constexpr std::string_view kPackageVersion = "1.2.0";

// The pre-release suffix this build was made with ("" for a release).
std::string_view prerelease_suffix();

// version + suffix with nothing between: "1.2.0", "1.2.0rc1".
std::string release_version(std::string_view version = kPackageVersion, std::string_view suffix = prerelease_suffix());

// "1.2.0" for a release; "1.2 rc1" when the patch number is 0; "1.2.1 rc1" otherwise.
std::string version_label(std::string_view version = kPackageVersion, std::string_view suffix = prerelease_suffix());

}  // namespace velloran
