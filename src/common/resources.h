// Where the data that ships beside the program lives.
//
// A packaged build keeps its resources in `<folder of the executable>/../share/velloran`
// and is recognised by that folder existing. A development checkout keeps
// them at the project root, whose location is fixed when the program is built.
#pragma once

#include <filesystem>
#include <optional>

namespace velloran {

// The packaged build's resource folder, when this is a packaged build.
std::optional<std::filesystem::path> packaged_resource_dir();

// The project root of the development checkout this program was built from.
std::filesystem::path project_root();

// The shared contract files (JSON schemas): `shared-contracts` in the
// packaged resource folder, or at the project root.
std::filesystem::path contracts_dir();

// The built interface (`web/dist`), looked for in the packaged resource
// folder first and then at the project root; nothing when neither exists.
std::optional<std::filesystem::path> web_dist_dir();

}  // namespace velloran
