#include "api/connection_gate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velloran::api {
namespace {

using namespace std::chrono_literals;

// A socket pair: the gate holds one end, the test plays the client on the other.
struct Peer {
  int client = -1;
  int server = -1;
  Peer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = fds[0];
    server = fds[1];
  }
  ~Peer() { ::close(client); }
  void send(const std::string& bytes) const { ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // True when the gate closed its end within `wait`.
  bool closed_within(std::chrono::milliseconds wait) const {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
  }
};

// Collects the connections the gate hands on.
class Handed {
 public:
  ConnectionGate::Ready sink() {
    return [this](std::unique_ptr<HeldConnection> c) {
      std::lock_guard<std::mutex> lock(mu_);
      handed_.push_back(std::move(c));
      cv_.notify_all();
    };
  }
  std::unique_ptr<HeldConnection> next(std::chrono::milliseconds wait = 2000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [this] { return !handed_.empty(); })) return nullptr;
    auto c = std::move(handed_.front());
    handed_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<HeldConnection>> handed_;
};

GateLimits small_limits() {
  GateLimits limits;
  limits.head_deadline = 300ms;
  limits.idle_timeout = 300ms;
  limits.max_reading = 3;
  limits.max_idle = 2;
  limits.max_head_bytes = 1024;
  return limits;
}

TEST(ConnectionGate, AHeadSentInPiecesIsHandedOnWholeWithWhatFollowedIt) {
  Handed handed;
  ConnectionGate gate(small_limits(), handed.sink());
  Peer peer;
  gate.admit(peer.server);
  peer.send("GET /api/v1/health HTTP/1.1\r\n");
  EXPECT_EQ(handed.next(100ms), nullptr) << "handed on before its head was whole";
  peer.send("Host: 127.0.0.1\r\n\r\n{\"bo");
  auto c = handed.next();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pending(), "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{\"bo");
  EXPECT_EQ(gate.reading(), 0u);
}

TEST(ConnectionGate, HeadsThatStallRunLongOrCrowdAreClosed) {
  Handed handed;
  ConnectionGate gate(small_limits(), handed.sink());
  // One trickles a byte at a time past the head deadline.
  Peer trickler;
  gate.admit(trickler.server);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    trickler.send("x");
    closed = trickler.closed_within(25ms);
  }
  EXPECT_TRUE(closed) << "a trickled head outlived its deadline";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // One sends more than a head may hold without ending it.
  Peer endless;
  gate.admit(endless.server);
  endless.send("GET /" + std::string(2000, 'a'));
  EXPECT_TRUE(endless.closed_within(1000ms));

  // Past the bound on heads being read, the oldest goes first.
  std::vector<std::unique_ptr<Peer>> crowd;
  for (int i = 0; i < 4; ++i) {
    crowd.push_back(std::make_unique<Peer>());
    gate.admit(crowd.back()->server);
    crowd.back()->send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(crowd[0]->closed_within(200ms)) << "the oldest head was not closed";
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(crowd[i]->closed_within(10ms)) << i;
  EXPECT_EQ(gate.reading(), 3u);
  // None of them ever reached a serving thread.
  EXPECT_EQ(handed.next(10ms), nullptr);
}

TEST(ConnectionGate, IdleConnectionsWaitBoundedAndComeBackWithTheirNextRequest) {
  Handed handed;
  ConnectionGate gate(small_limits(), handed.sink());
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>());
    gate.give_back(std::make_unique<HeldConnection>(peers.back()->server));
    std::this_thread::sleep_for(10ms);
  }
  // Three idle past a bound of two: the oldest is closed.
  EXPECT_TRUE(peers[0]->closed_within(200ms));
  // An idle one that sends its next request is handed on again.
  peers[2]->send("GET /again HTTP/1.1\r\n\r\n");
  auto c = handed.next();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pending(), "GET /again HTTP/1.1\r\n\r\n");
  // The one left idle is closed at its time-out.
  EXPECT_TRUE(peers[1]->closed_within(1000ms));

  // A connection given back with the next request already read is handed on at once.
  Peer pipelined;
  auto held = std::make_unique<HeldConnection>(pipelined.server);
  held->append("GET /next HTTP/1.1\r\n\r\n", 23);
  gate.give_back(std::move(held));
  EXPECT_NE(handed.next(100ms), nullptr);
}

TEST(ConnectionGate, ShutdownClosesEveryHeldConnectionAndLaterOnes) {
  Handed handed;
  GateLimits limits = small_limits();
  limits.head_deadline = 60s;
  limits.idle_timeout = 60s;
  ConnectionGate gate(limits, handed.sink());
  Peer reading, idle, late;
  gate.admit(reading.server);
  gate.give_back(std::make_unique<HeldConnection>(idle.server));
  std::this_thread::sleep_for(20ms);
  gate.shutdown();
  EXPECT_TRUE(reading.closed_within(200ms));
  EXPECT_TRUE(idle.closed_within(200ms));
  gate.admit(late.server);
  EXPECT_TRUE(late.closed_within(200ms));
}

}  // namespace
}  // namespace velloran::api
