/*
 * Starts child programs through posix_spawn, either detached or with all three standard streams
 * piped. Both ways go through one helper that sets the signal mask and picks between a direct path
 * and a PATH search. A captured run feeds the input and drains both outputs in a single poll loop,
 * because serving one pipe at a time could leave parent and child each blocked on a full pipe. It
 * then reaps the child and folds its wait status into one number.
 */
#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/env.h"

extern char** environ;

namespace velloran {

namespace {

// Owns both ends of one pipe. -1 marks an end as closed, so early returns leak nothing and no
// descriptor is closed twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// The map holds one entry per name, so a value in `extra` replaces the inherited one. Splitting at
// the first '=' keeps A=b=c as A with the value b=c.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Every child starts with the signal mask cleared: the desktop entry blocks
// interrupts on its own threads, and a child must not inherit that.
int spawn(pid_t* pid, const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
          char* const* envp) {
  // posix_spawn wants mutable char pointers, so they point into this copy, which must outlive the
  // call. `argv` must not be empty, since argv[0] is read below; both callers check that first.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = argv[0].find('/') != std::string::npos ? posix_spawn(pid, argp[0], actions, &attr, argp.data(), envp)
                                                  : posix_spawnp(pid, argp[0], actions, &attr, argp.data(), envp);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = spawn(&pid, argv, &actions, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Nobody waits for it; reaping in the background keeps it from lingering as a zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

std::string find_on_path(const std::string& name) {
  auto path = env_get("PATH");
  if (!path) return "";
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    // Empty entries are skipped: /usr/bin::/bin tries two folders.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      // Folders can carry the execute bit too, hence the regular-file test.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return "";
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout, const std::map<std::string, std::string>& env) {
  // A program that exits before reading all its input must not take this
  // process down with SIGPIPE: the write fails with EPIPE instead.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  ProcessResult r;
  if (argv.empty()) {
    r.start_error = "no program given";
    return r;
  }
  Pipe in, out, err;
  // Close-on-exec drops these descriptors in the child, while the dup2 copies on 0, 1 and 2 stay
  // open. A child that kept the write end of its own input would never see end of file there.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    r.start_error = std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = spawn(&pid, argv, &actions, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno.
    r.start_error = std::strerror(rc);
    return r;
  }
  r.started = true;
  // The child has its own copies of these ends. While this process held a write end of out or err,
  // reading that pipe would never reach end of file.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  if (input.empty()) in.close_end(1);

  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  // Ends once both outputs have reached end of file; input still unwritten does not keep it going.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    std::vector<pollfd> fds;
    if (in.fd[1] >= 0) fds.push_back({in.fd[1], POLLOUT, 0});
    if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
    if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
    // Waits a second at most per round: with 2500 ms left, poll gets 1000 and the deadline is then
    // checked again.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in.fd[1]) {
        ssize_t w = ::write(p.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();  // the reader has gone
        if (written >= input.size()) in.close_end(1);
        continue;
      }
      // A hang-up also lands here: remaining data is read first, and a later read of 0 closes the
      // end.
      ssize_t got = ::read(p.fd, buf, sizeof buf);
      bool is_out = p.fd == out.fd[0];
      if (got > 0) {
        (is_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        (is_out ? out : err).close_end(0);
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the time-out by SIGKILL (9) gives 128 + 9 = 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace velloran
