// A client-side check of the local server: one GET /api/v1/health with the
// launch token in its header. Used by the desktop entry to wait for its own
// server.
#pragma once

#include <chrono>
#include <string_view>

namespace velloran::api {

// True when 127.0.0.1:`port` answers /api/v1/health with 200 within
// `timeout`. Connection errors and error statuses are false, never thrown.
bool health_answers(int port, std::string_view token, std::chrono::milliseconds timeout);

}  // namespace velloran::api
