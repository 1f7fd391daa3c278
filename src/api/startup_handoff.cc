/*
 * Keeps one pending path behind a mutex, in a single instance shared by the whole process.
 */
#include "api/startup_handoff.h"

namespace velloran::api {

void StartupHandoff::set(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  path_ = std::move(path);
}

std::optional<std::string> StartupHandoff::take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<std::string> out = std::move(path_);
  // Needed because a moved-from optional still holds a value; without it the next take() would
  // return a leftover string.
  path_.reset();
  return out;
}

StartupHandoff& startup_handoff() {
  static StartupHandoff handoff;
  return handoff;
}

void set_startup_handoff(std::string path) { startup_handoff().set(std::move(path)); }

}  // namespace velloran::api
