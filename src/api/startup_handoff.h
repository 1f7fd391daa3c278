// The pending start-up handoff: one optional bundle path, written by the
// desktop entry (from its command line or the URL scheme) and read-and-
// cleared by the interface through GET /api/v1/startup-handoff, so one
// delivered bundle becomes exactly one Matter creation however the page's
// first load and the handoff notice interleave. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace velloran::api {

class StartupHandoff {
 public:
  // Stores `path`, replacing any earlier pending one.
  void set(std::string path);
  // Returns the pending path and clears it.
  std::optional<std::string> take();

 private:
  std::mutex mu_;                    // the handoff lock
  std::optional<std::string> path_;  // guarded by mu_
};

// The process's pending handoff.
StartupHandoff& startup_handoff();

// Stores `path` as the process's pending start-up handoff.
void set_startup_handoff(std::string path);

}  // namespace velloran::api
