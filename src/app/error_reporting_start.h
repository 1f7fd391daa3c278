// Turning scrubbed error reporting on at start-up, as the operator's privacy
// choice allows: the endpoint is VELLORAN_ERROR_DSN when set, else the one a
// packaged build was made with (none in a development checkout); the device
// id is fetched (or made) only when reporting is on.
#pragma once

#include <string>

namespace velloran::app {

// The endpoint reports go to; "" when none.
std::string error_reporting_endpoint();

// Starts the reporting client when allowed; true when it started.
bool start_error_reporting();

}  // namespace velloran::app
