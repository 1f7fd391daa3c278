// A scope guard that keeps the computer from idling into sleep while long
// work runs (creating a Matter, for instance).
//
// On Windows it asks the system for continuous running for the calling
// thread; on macOS it runs `/usr/bin/caffeinate -i -w <pid>` for its
// lifetime; elsewhere it does nothing. It never fails the work it guards:
// its own failures are logged and swallowed, and the release happens on
// normal exit and on exceptions alike. Not copyable; hold it on the thread
// that does the work.
#pragma once

#include <string>

namespace velloran {

class KeepAwake {
 public:
  explicit KeepAwake(std::string reason);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  std::string reason_;
  bool held_ = false;    // Windows: the request was granted and must be released
  long helper_pid_ = 0;  // macOS: the caffeinate process to stop
};

}  // namespace velloran
