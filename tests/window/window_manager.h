// What a window manager does to another program's window, for the tests:
// kept apart because the X headers' macros clash with the others'.
#pragma once

#include <string>

namespace velloran::testing {

// Asks the top-level window titled `title` on the default display to
// close, as its close button would. False when there is no such window.
bool close_window_titled(const std::string& title);

}  // namespace velloran::testing
