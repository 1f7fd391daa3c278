// The page shown in a small window when the API port is already taken.
#pragma once

#include <string>

namespace velloran::app {

std::string port_conflict_page(int port);

}  // namespace velloran::app
