/*
 * Gives the tests real operating-system resources and reads back what programs leave behind.
 * TempDir and ScopedEnv undo in their destructors what their constructors did, so declaring one is
 * enough. ChildProcess sends a program's output to two files and re-reads them on request; its
 * wait() stores the exit status in status_, which tells the other methods whether the pid still
 * belongs to that child. The free functions talk HTTP over a loopback socket, read and write
 * files, check a hash chain, poll a condition and gather the text of a PDF.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/hash.h"
#include "common/random.h"
#include "common/subprocess.h"

extern char** environ;

namespace velloran::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("velloran-test-" + new_id());
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports a failure in ec instead of throwing; an exception leaving a
  // destructor would end the whole test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, since setenv may invalidate the storage getenv
  // points to. An empty old_ means the variable was not set, and the destructor then unsets it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick; getsockname below reads the choice back into addr.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string raw_http(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // 1500 ms becomes 1 s and 500000 µs. The limit holds for each recv, so an answer that keeps
  // arriving can take longer in total.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      // send may take only part of the request, hence the loop. MSG_NOSIGNAL makes a connection
      // closed by the server an error return instead of a SIGPIPE that kills the test.
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Read until the server closes, or until one whole answer has arrived
    // (a kept-alive connection would otherwise only end at the time-out).
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      size_t head_end = answer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = answer.substr(0, head_end);
      // Header names are case-insensitive, so the search runs on a lowered copy and the answer
      // itself stays as received.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = head.find("content-length:");
      // 15 is the length of "content-length:", and strtoul skips the space after it. With the head
      // ending at 38 and a length of 5, the answer is whole at 38 + 4 + 5 = 47 bytes.
      size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      if (answer.size() >= head_end + 4 + length) break;
    }
  }
  ::close(fd);
  return answer;
}

int raw_status(const std::string& answer) {
  // In "HTTP/1.1 403" the code sits at indexes 9 to 11, so fewer than 12 characters cannot hold
  // one.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const fs::path& output_dir)
    : out_path_(output_dir / ("child-" + new_id() + ".out")), err_path_(output_dir / ("child-" + new_id() + ".err")) {
  // Keyed by name, so a later entry replaces an earlier one: "A=1" inherited and "A=2" from env
  // leave only "A=2".
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> env_strings;
  for (auto& [k, kv] : vars) env_strings.push_back(kv);
  // The pointers refer into env_strings, which must not grow from here on, as that could move the
  // strings. The arguments get the same treatment through a mutable copy, because posix_spawn
  // takes non-const char pointers.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input sees end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
  // itself.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  // A set status_ means the child was already reaped and its pid may belong to another process, so
  // it must not be signalled. Otherwise SIGKILL, which cannot be caught, lets the blocking waitpid
  // finish and leaves no zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    // The child may have printed the text and exited since the search above, so its final output
    // is searched once more.
    if (wait(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // waitpid reports an exit only once; later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal follows the shell's convention: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a time-out of 0 still checks once, as wait_for_stdout needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t verified_chain_lines(const std::vector<std::string>& lines) {
  std::string previous;
  size_t ok = 0;
  for (const std::string& line : lines) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is no object
    // and ends the count.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("entry_sha256")) return ok;
    const std::string claimed = record["entry_sha256"];
    record.erase("entry_sha256");
    if (sha256_hex(previous + record.dump(-1, ' ', true)) != claimed) return ok;
    previous = claimed;
    ++ok;
  }
  return ok;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds budget, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (done()) return true;
    // The deadline comes after the check, so done() runs at least once even with no budget.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::string pdf_seen_from_outside(const std::filesystem::path& pdf) {
  const TempDir dir;
  const std::filesystem::path plain = dir.path() / "plain.pdf";
  std::string seen;
  // A failing tool throws, so a test that looks for the absence of some text cannot pass just
  // because a tool printed nothing. The newline keeps a match from spanning two outputs.
  auto run = [&](const std::vector<std::string>& argv) {
    ProcessResult r = run_process(argv, "", std::chrono::seconds(60));
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed on " + pdf.string() + ": " + r.err);
    seen += r.out;
    seen += '\n';
  };
  run({"mutool", "clean", "-d", pdf.string(), plain.string()});
  seen += read_file(plain);
  run({"pdftotext", "-q", pdf.string(), "-"});
  run({"pdfdetach", "-list", pdf.string()});
  run({"pdfinfo", pdf.string()});
  run({"pdfinfo", "-meta", pdf.string()});
  return seen;
}

}  // namespace velloran::testing
