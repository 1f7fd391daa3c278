/*
 * Holds a request against idle sleep from constructor to destructor, with one implementation
 * chosen per platform at compile time. On Windows the request is a state of the calling thread; on
 * macOS it lives in a child process. The constructor records success in held_ or helper_pid_, and
 * the destructor releases only what was recorded. Failures are logged and the guarded work goes
 * on.
 */
#include "common/keep_awake.h"

#include "common/log.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
extern char** environ;
#endif

namespace velloran {

#if defined(_WIN32)

KeepAwake::KeepAwake(std::string reason) : reason_(std::move(reason)) {
  // ES_CONTINUOUS | ES_SYSTEM_REQUIRED
  EXECUTION_STATE previous = SetThreadExecutionState(static_cast<EXECUTION_STATE>(0x80000001u));
  if (previous == 0) {
    log::warning("keep_awake.refused", {{"reason", reason_}});
    return;
  }
  held_ = true;
}

KeepAwake::~KeepAwake() {
  if (!held_) return;
  // ES_CONTINUOUS alone clears the earlier request. The state belongs to a thread, so this must
  // run on the thread that constructed the guard.
  if (SetThreadExecutionState(static_cast<EXECUTION_STATE>(0x80000000u)) == 0) {
    log::warning("keep_awake.release_failed", {{"reason", reason_}});
  }
}

#elif defined(__APPLE__)

KeepAwake::KeepAwake(std::string reason) : reason_(std::move(reason)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper gets /dev/null for its three standard streams, so it cannot read this program's
  // input or mix text into its output.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string pid = std::to_string(getpid());
  // With -w the helper exits once this process is gone, even if the destructor never runs.
  char* argv[] = {const_cast<char*>("/usr/bin/caffeinate"), const_cast<char*>("-i"), const_cast<char*>("-w"),
                  pid.data(), nullptr};
  pid_t child = 0;
  int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is what gets logged.
  if (rc != 0) {
    log::warning("keep_awake.unavailable", {{"reason", reason_}, {"error", rc}});
    return;
  }
  helper_pid_ = child;
}

KeepAwake::~KeepAwake() {
  if (helper_pid_ == 0) return;
  pid_t child = static_cast<pid_t>(helper_pid_);
  if (kill(child, SIGTERM) != 0) {
    log::warning("keep_awake.release_failed", {{"reason", reason_}});
    return;
  }
  // Wait at most 5 s for it to go.
  for (int i = 0; i < 50; ++i) {
    // waitpid also reaps the child, which would otherwise stay a zombie; WNOHANG returns 0 while
    // it is still running.
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log::warning("keep_awake.release_failed", {{"reason", reason_}});
}

#else

// Other systems: there is no portable request to stay awake; the guard only
// keeps its reason for symmetry.
KeepAwake::KeepAwake(std::string reason) : reason_(std::move(reason)) {}
KeepAwake::~KeepAwake() = default;

#endif

}  // namespace velloran
