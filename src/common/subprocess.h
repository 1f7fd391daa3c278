// Running another program: the executable and its arguments as a list
// (never through a shell), standard input fed from memory, standard output
// and error captured, and a time-out after which the program is killed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velloran {

struct ProcessResult {
  bool started = false;    // false: the program could not be run at all
  bool timed_out = false;  // killed at the time-out
  int exit_code = -1;      // the exit status, or 128 + signal
  std::string out;
  std::string err;
  std::string start_error;  // why it could not be started
};

// Runs `argv` (argv[0] a path, or a name looked up on PATH) with `env`
// added to (or replacing in) this process's environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout, const std::map<std::string, std::string>& env = {});

// Starts `argv` with its standard streams on the null device and returns at
// once; the child is reaped in the background. False when it could not be
// started.
bool spawn_detached(const std::vector<std::string>& argv);

// The first executable file called `name` in the folders of PATH, or "".
std::string find_on_path(const std::string& name);

}  // namespace velloran
