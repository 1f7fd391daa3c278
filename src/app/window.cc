#include "app/window.h"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "common/log.h"

namespace velloran::app {

namespace fs = std::filesystem;

namespace {

// Beside the program in a build folder; under lib/velloran in an installed
// one. Only these two places are tried, by full path: a module of that name
// elsewhere (the current folder, the library path) is never loaded.
std::vector<fs::path> module_candidates() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path dir = exe.parent_path();
  return {dir / kWindowModuleFile, dir.parent_path() / "lib" / "velloran" / kWindowModuleFile};
}

}  // namespace

std::unique_ptr<WindowComponent> load_window_component(const WindowContext& context) {
  for (const fs::path& candidate : module_candidates()) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    // The module stays loaded for the life of the process: the window
    // system's libraries keep threads and handlers that outlive any window.
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = ::dlerror();
      log::warning("desktop.window_module_unloadable", {{"error", why ? why : "unknown"}});
      return nullptr;
    }
    auto create = reinterpret_cast<CreateWindowComponent>(::dlsym(module, kWindowModuleEntry));
    if (!create) {
      log::warning("desktop.window_module_unloadable", {{"error", "no entry point"}});
      return nullptr;
    }
    std::unique_ptr<WindowComponent> component(create(&context));
    if (!component) log::warning("desktop.window_unavailable", {{"error", "no display to open a window on"}});
    return component;
  }
  log::warning("desktop.window_module_missing", {});
  return nullptr;
}

}  // namespace velloran::app
