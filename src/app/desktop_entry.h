// The process entry: turns a command line and the environment into a running
// system. It prepares folders and the OCR engine, refuses to start when the
// API port is taken, starts the local server on its own thread, waits for it
// to answer its health route, and then shows the interface: in the native
// window, in the default browser (development mode, or when the window
// component is missing), or not at all (headless).
//
// Only two failures end start-up: a port already in use and a server that
// does not answer in time. Everything else is best effort.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detector/ocr_engine.h"

namespace velloran::app {

// What the entry starts besides the frame. Each hook is optional; main()
// fills in those whose modules are part of the program.
struct DesktopHooks {
  // The OCR engine: prepared and probed in the background at start-up, then
  // handed to the server's detectors and health route. None: the server
  // makes its own, looked for and probed on first use.
  std::shared_ptr<detector::OcrEngine> ocr;
  // Starts error reporting when the operator allows it; failures are swallowed by the entry.
  std::function<void()> start_error_reporting;
};

// The desktop program. Returns the process exit status.
int run_desktop(std::vector<std::string> args, const DesktopHooks& hooks);

// The API-only developer command: serves 127.0.0.1:8100 in the foreground.
int run_api_command(std::vector<std::string> args, const DesktopHooks& hooks);

// Dispatch on the name the program was started under: "velloran",
// "velloran-api", "velloran-verify" (as "velloran verify"), and the
// deprecated "kvx" and "kvx-api" (which warn first).
int run_program(std::vector<std::string> args, const DesktopHooks& hooks);

inline constexpr const char* kDeprecatedAliasWarning =
    "WARNING: The 'kvx*' commands are deprecated and will be removed in the next release. "
    "Use 'velloran*' instead.";

}  // namespace velloran::app
