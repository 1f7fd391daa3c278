// The native window that hosts the interface's web view.
//
// The entry loads the window component once; when it is not installed the
// entry falls back to the default browser. Implementations own the window
// loop and run it on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/window_geometry.h"

namespace velloran::app {

inline constexpr const char* kWindowTitle = "Velloran";
inline constexpr const char* HANDOFF_PENDING_EVENT = "velloran-handoff-pending";

class WindowComponent {
 public:
  virtual ~WindowComponent() = default;

  // The first screen's size; throws when it cannot be asked.
  virtual std::pair<int, int> screen_size() = 0;

  // Opens the main window at `url` and runs the window loop until it closes.
  virtual void run_main_window(const std::string& url, const WindowGeometry& geometry) = 0;

  // Shows one HTML page in a small fixed window and runs the loop until it closes.
  virtual void run_page_window(const std::string& html, int width, int height) = 0;

  // Dispatches the handoff notice in the open window's page without waiting;
  // does nothing when no window is open. Never throws.
  virtual void notify_handoff_pending() = 0;
};

// The window component of this platform, or null when it is not installed.
std::unique_ptr<WindowComponent> load_window_component();

}  // namespace velloran::app
