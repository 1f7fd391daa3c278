// Helpers shared by the tests: temporary folders, scoped environment
// variables, free loopback ports and child processes with captured output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velloran::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A loopback port that was free a moment ago.
int free_port();

// Sends `request` as is to 127.0.0.1:`port` and returns everything the
// server answered before closing (or until `timeout`).
std::string raw_http(int port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The status code of a raw HTTP answer ("HTTP/1.1 403 Forbidden" gives 403), or 0.
int raw_status(const std::string& answer);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The file's lines without their "\n".
std::vector<std::string> file_lines(const std::filesystem::path& path);

// An independent reading of a decisions log: each line's hash re-derived
// from the previous line's hash and the line without its own hash, with
// nlohmann's own sorted, ASCII-escaped serialisation. The number of lines
// that verify before the first that does not.
size_t verified_chain_lines(const std::vector<std::string>& lines);

// Polls `done` until it holds or `budget` runs out, and says whether it
// held. The default budget is generous on purpose: the sanitizer build on
// two cores runs background work several times slower, and a test that
// waits for a condition should fail on the condition, not on the clock.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds budget = std::chrono::seconds(120),
                std::chrono::milliseconds poll = std::chrono::milliseconds(25));

// Everything tools other than ours find in a PDF, as one text to search:
// its bytes with every stream decompressed (mutool clean -d), its text
// (pdftotext), its attachments (pdfdetach -list), its document information
// and its XMP metadata (pdfinfo, pdfinfo -meta).
std::string pdf_seen_from_outside(const std::filesystem::path& pdf);

// A child process with its standard output and error captured in files.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to (or replace in) this process's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& output_dir);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output contains `text`, or the child exits, or the time runs out.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the child to exit; its exit status, or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);

  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

}  // namespace velloran::testing
