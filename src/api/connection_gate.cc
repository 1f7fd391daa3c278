/*
 * Holds sockets on one polling thread until a whole request head has arrived, then passes them to
 * the ready callback. Other threads hand connections over through arrivals_, under the mutex, and
 * wake the thread through an eventfd; the thread moves them into held_, which it alone uses and so
 * needs no lock for. A connection is owned by a unique_ptr all the way, so dropping an entry,
 * whether expired, evicted or refused, closes its socket. Shutdown sets the flag, wakes the thread
 * and joins it.
 */
#include "api/connection_gate.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/errors.h"
#include "common/log.h"

namespace velloran::api {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

HeldConnection::~HeldConnection() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

void HeldConnection::consume(size_t n) { pending_.erase(0, std::min(n, pending_.size())); }

// Looks for the blank line anywhere in the buffer, so the bytes of a served request must be
// consumed before give_back, or what is left could be taken for the next head.
bool HeldConnection::has_whole_head() const { return pending_.find("\r\n\r\n") != std::string::npos; }

ConnectionGate::ConnectionGate(GateLimits limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw Error("cannot make the connection gate's wake-up event");
  thread_ = std::thread([this] { run(); });
}

ConnectionGate::~ConnectionGate() {
  shutdown();
  ::close(wake_fd_);
}

void ConnectionGate::admit(int fd) {
  int on = 1;
  // Answers are written in pieces; without this each waits out the peer's
  // delayed acknowledgement.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_unique<HeldConnection>(fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // closed as `connection` goes
    arrivals_.emplace_back(std::move(connection), false);
  }
  wake();
}

void ConnectionGate::give_back(std::unique_ptr<HeldConnection> connection) {
  if (connection->has_whole_head()) {
    // Pipelined: the next request is already here.
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    // Called here on the caller's thread, not the gate's, so the callback can run on several
    // threads at once; the lock is released first so that it may call back into the gate.
    ready_(std::move(connection));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // Bytes of a next head already here: it is reading, not idle.
    const bool idle = connection->pending().empty();
    arrivals_.emplace_back(std::move(connection), idle);
  }
  wake();
}

void ConnectionGate::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake();
  // Joined without the lock, which run needs to see the flag. A second call, such as the
  // destructor's, finds nothing to join.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  // Connections queued after the thread's last swap were never placed, so they are closed here.
  arrivals_.clear();
}

size_t ConnectionGate::reading() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reading_;
}

size_t ConnectionGate::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

void ConnectionGate::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void ConnectionGate::close_oldest(bool idle) {
  auto oldest = held_.end();
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->idle == idle && (oldest == held_.end() || it->since < oldest->since)) oldest = it;
  }
  if (oldest != held_.end()) held_.erase(oldest);
}

void ConnectionGate::place(Entry entry) {
  const size_t bound = entry.idle ? limits_.max_idle : limits_.max_reading;
  const size_t in_state = static_cast<size_t>(
      std::count_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.idle == entry.idle; }));
  // With max_reading at 256, a 257th arrival first closes the longest-held reader and the count
  // stays at 256; idle connections are counted apart and left alone.
  if (in_state >= bound) {
    close_oldest(entry.idle);
    log::debug(entry.idle ? "local_api.idle_connection_closed" : "local_api.reading_connection_closed",
               {{"in_state", in_state}});
  }
  held_.push_back(std::move(entry));
}

bool ConnectionGate::read_from(Entry& entry, Clock::time_point now) {
  HeldConnection& c = *entry.connection;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      // The first byte of a new request ends the idle state and starts the head deadline. Later
      // bytes do not extend it, so sending slowly buys no more time.
      if (entry.idle) {
        entry.idle = false;
        entry.since = now;
        entry.deadline = now + limits_.head_deadline;
      }
      c.append(buf, static_cast<size_t>(n));
      if (c.has_whole_head()) return true;
      if (c.pending().size() > limits_.max_head_bytes) return false;
      continue;
    }
    if (n == 0) return false;  // the peer closed
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void ConnectionGate::publish_counts() {
  const auto idle =
      static_cast<size_t>(std::count_if(held_.begin(), held_.end(), [](const Entry& e) { return e.idle; }));
  std::lock_guard<std::mutex> lock(mu_);
  idle_ = idle;
  reading_ = held_.size() - idle;
}

void ConnectionGate::run() {
  std::vector<pollfd> fds;
  std::vector<std::list<Entry>::iterator> polled;
  for (;;) {
    std::vector<std::pair<std::unique_ptr<HeldConnection>, bool>> arrived;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      arrived.swap(arrivals_);
    }
    Clock::time_point now = Clock::now();
    for (auto& [connection, idle] : arrived) {
      const auto wait = idle ? limits_.idle_timeout : limits_.head_deadline;
      place(Entry{std::move(connection), idle, now, now + wait});
    }
    std::erase_if(held_, [&](const Entry& e) { return e.deadline <= now; });
    publish_counts();

    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    polled.clear();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      fds.push_back(pollfd{it->connection->fd(), POLLIN, 0});
      polled.push_back(it);
      next = std::min(next, it->deadline);
    }
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      // The cast drops part milliseconds, so one is added: 0.4 ms left gives 0 + 1 = 1, not a zero
      // timeout that would spin until the deadline. Sixty seconds caps a single wait; the loop
      // then works out the rest.
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left + 1, 1, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      log::error("local_api.gate_poll_failed", {{"errno", errno}});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      // Resets the event's counter, or each later poll would return at once. Several wake-ups are
      // cleared by one read; their arrivals are all taken on the next round.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    now = Clock::now();
    std::vector<std::unique_ptr<HeldConnection>> ready;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // fds[0] is the wake-up event, hence i - 1. Erasing from a std::list leaves the other saved
      // iterators valid.
      auto it = polled[i - 1];
      if (!read_from(*it, now)) {
        held_.erase(it);
      } else if (it->connection->has_whole_head()) {
        ready.push_back(std::move(it->connection));
        held_.erase(it);
      }
    }
    // Counted before handing on, so a served connection is never counted held.
    publish_counts();
    for (auto& connection : ready) ready_(std::move(connection));
  }
  held_.clear();
}

}  // namespace velloran::api
