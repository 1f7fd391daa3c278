#include "app/window.h"

namespace velloran::app {

// No native window component is built into this program yet; the entry
// therefore takes its browser fallback, which serves the same interface
// through the operator's default browser.
std::unique_ptr<WindowComponent> load_window_component() { return nullptr; }

}  // namespace velloran::app
