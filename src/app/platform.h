// What the desktop entry asks of the operating system: whether a local port
// already answers, and opening a URL or file with the system's default
// program. Programs are started directly with their arguments as a list,
// never through a shell.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velloran::app {

// True when a TCP connection to 127.0.0.1:`port` succeeds within `timeout`.
bool port_answers(int port, std::chrono::milliseconds timeout);

// Opens a URL in the default browser (xdg-open, /usr/bin/open, or the
// shell's default action). False when no program could be started.
bool open_in_browser(const std::string& url);

}  // namespace velloran::app
