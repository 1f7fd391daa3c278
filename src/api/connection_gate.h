// The connections the server holds without serving them: those still sending
// their request head and those idle between requests. One thread watches
// them all, so a flood of slow or idle sockets holds no serving thread and
// can never keep a request from the window waiting. A connection is handed
// to a serving thread only once a whole request head has arrived; after its
// answer it comes back here to wait for the next one.
//
// Bounds (each connection is in exactly one state):
// - reading a head: at most `max_reading` at once and `head_deadline` from
//   its first byte (or its arrival) to the end of its head; when a new one
//   would pass the bound, the one that has been reading longest is closed.
// - idle: at most `max_idle` at once, each for at most `idle_timeout`; the
//   oldest idle one is closed first.
// A head longer than `max_head_bytes` closes its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velloran::api {

struct GateLimits {
  std::chrono::milliseconds head_deadline{10000};
  std::chrono::milliseconds idle_timeout{5000};
  size_t max_reading = 256;
  size_t max_idle = 128;
  size_t max_head_bytes = 64 * 1024;
};

// One accepted socket and the bytes read from it but not yet consumed. Owns
// the socket: destroying it closes it.
class HeldConnection {
 public:
  explicit HeldConnection(int fd) : fd_(fd) {}
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  int fd() const { return fd_; }
  // Bytes received and not yet consumed; `consume` drops `n` from the front.
  const std::string& pending() const { return pending_; }
  void consume(size_t n);
  void append(const char* data, size_t n) { pending_.append(data, n); }
  // True when `pending` starts with a whole request head.
  bool has_whole_head() const;
  int requests_served = 0;

 private:
  int fd_;
  std::string pending_;
};

class ConnectionGate {
 public:
  // Called on the gate's thread with a connection whose head has arrived;
  // it must hand the connection on quickly (to a serving thread).
  using Ready = std::function<void(std::unique_ptr<HeldConnection>)>;

  ConnectionGate(GateLimits limits, Ready ready);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A newly accepted socket: it starts reading its head.
  void admit(int fd);
  // A connection whose answer has been written: it waits, idle, for the
  // next request (or is served again at once if one is already pending).
  void give_back(std::unique_ptr<HeldConnection> connection);
  // Closes every held connection and stops the thread; later admissions
  // and give-backs are closed at once.
  void shutdown();

  // Counts, for tests and logs.
  size_t reading() const;
  size_t idle() const;

 private:
  struct Entry {
    std::unique_ptr<HeldConnection> connection;
    bool idle = false;
    std::chrono::steady_clock::time_point since;     // entered its state
    std::chrono::steady_clock::time_point deadline;  // closed past it
  };

  void run();
  void place(Entry entry);
  void close_oldest(bool idle);
  // Reads what `entry` has sent; false when the connection is to be closed.
  bool read_from(Entry& entry, std::chrono::steady_clock::time_point now);
  void wake();
  void publish_counts();

  const GateLimits limits_;
  const Ready ready_;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  // Connections come in on any thread and are placed by the gate's own.
  std::vector<std::pair<std::unique_ptr<HeldConnection>, bool>> arrivals_;  // guarded by mu_
  size_t reading_ = 0, idle_ = 0;  // guarded by mu_ (the thread's counts, copied)

  std::list<Entry> held_;  // the gate thread's only
  std::thread thread_;
};

}  // namespace velloran::api
