// The start-up crash log: written when the server's run ends with an
// exception, so an operator whose window shows nothing has a file to send.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>

namespace velloran::app {

// Writes `folder`/api-start-error-<YYYYMMDD-HHMMSS>.log (local time of
// `when`): the exception's type name, ": ", its message, a blank line, then
// where it happened. Returns the file written; never throws (a failure to
// write is logged).
std::filesystem::path write_crash_log(const std::filesystem::path& folder, const std::exception& error,
                                      std::string_view where,
                                      std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace velloran::app
