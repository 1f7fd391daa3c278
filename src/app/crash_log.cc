/*
 * Writes a start-up error to a log file named after the local time, and returns the path even if
 * writing failed.
 */
#include "app/crash_log.h"

#include <ctime>
#include <fstream>

#include "common/errors.h"
#include "common/log.h"

namespace velloran::app {

namespace fs = std::filesystem;

fs::path write_crash_log(const fs::path& folder, const std::exception& error, std::string_view where,
                         std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path file = folder / (std::string("api-start-error-") + stamp + ".log");
  std::error_code ec;
  // A failure here is not checked, since opening the file then fails too and is reported below.
  fs::create_directories(folder, ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << exception_type_name(error) << ": " << error.what() << "\n\n"
      << "While: " << where << "\n";
  // Closing flushes the buffer, so the check that follows also catches late write errors.
  out.close();
  if (!out) log::error("desktop.crash_log_failed", {{"file", file.filename().string()}});
  return file;
}

}  // namespace velloran::app
