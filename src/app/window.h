// The native window that hosts the interface's web view.
//
// The window lives in a module of its own (`velloran-window.so`), loaded at
// run time, so that the program itself needs no window-system library: a
// machine without one (a server, a container) still runs it headless or in
// the browser fallback. The module is built from the same sources as the
// program and trusts the same headers; everything it calls back into the
// program goes through the `WindowContext`, so it needs none of the
// program's own symbols.
//
// Implementations own the window loop and run it on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop_api.h"
#include "app/window_geometry.h"

namespace velloran::app {

inline constexpr const char* kWindowTitle = "Velloran";
inline constexpr const char* HANDOFF_PENDING_EVENT = "velloran-handoff-pending";

// What the program hands the window. It outlives the component.
struct WindowContext {
  // "http://127.0.0.1:<port>": the only origin the web view shows and the
  // only one whose pages the bridge answers.
  std::string origin;
  // Answers one call of the page's bridge (`DesktopApi::call`); empty: the
  // page gets no bridge.
  std::function<void(std::string_view message_json, PickerHost& host, std::function<void(BridgeAnswer)> answer)>
      bridge_call;
  // Opens a link to another origin in the operator's browser.
  std::function<void(const std::string& url)> open_external;
  // Records something that went wrong inside the window (an event name and
  // a detail without personal data).
  std::function<void(const std::string& event, const std::string& detail)> log_warning;
};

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
  // does nothing when no window is open. Never throws; callable from any thread.
  virtual void notify_handoff_pending() = 0;

  // Closes the open window, which ends the window loop. Callable from any thread.
  virtual void close() = 0;
};

// The window component of this platform, or null when its module or the
// libraries it needs are not installed, or there is no display to show it
// on (the reason is logged).
std::unique_ptr<WindowComponent> load_window_component(const WindowContext& context);

// The module's one exported function, by this name: the component, or null
// when the window system cannot be opened.
using CreateWindowComponent = WindowComponent* (*)(const WindowContext* context);
inline constexpr const char* kWindowModuleEntry = "velloran_create_window_component";
inline constexpr const char* kWindowModuleFile = "velloran-window.so";

}  // namespace velloran::app
