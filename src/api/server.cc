#include "api/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/api_app.h"
#include "api/connection_gate.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"

namespace velloran::api {

namespace {

// Requests served at once, each on a thread of its own. Only connections
// whose request head has fully arrived take one (the gate holds the rest), so
// past the cap a request waits only for others' answers.
constexpr size_t kMaxServingThreads = 64;
// Requests on one connection before it is closed.
constexpr int kMaxRequestsPerConnection = 100;
// A request's body must arrive within this of its head; each read and
// write waits at most kSocketWait for the peer.
constexpr auto kBodyDeadline = std::chrono::seconds(30);
constexpr auto kSocketWait = std::chrono::seconds(5);
// Request bodies are JSON documents naming files, never file contents.
constexpr size_t kMaxBodyBytes = 16u << 20;

Request to_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  for (const auto& [k, v] : in.params) r.query.emplace_back(k, v);
  for (const auto& [k, v] : in.headers) r.headers.emplace_back(to_lower_ascii(k), v);
  r.body = in.body;
  return r;
}

void send(const Response& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [k, v] : from.headers) to.set_header(k, v);
  if (from.file) {
    auto file = std::shared_ptr<FILE>(std::fopen(from.file->c_str(), "rb"), [](FILE* f) {
      if (f) std::fclose(f);
    });
    if (!file) {
      to.status = 404;
      to.set_content(R"({"detail":"Not Found"})", "application/json");
      return;
    }
    std::fseek(file.get(), 0, SEEK_END);
    long size = std::ftell(file.get());
    std::fseek(file.get(), 0, SEEK_SET);
    to.set_content_provider(static_cast<size_t>(size < 0 ? 0 : size), from.content_type,
                            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                              char buf[64 * 1024];
                              std::fseek(file.get(), static_cast<long>(offset), SEEK_SET);
                              size_t n = std::fread(buf, 1, std::min(length, sizeof buf), file.get());
                              if (n == 0) return false;
                              sink.write(buf, n);
                              return true;
                            });
    return;
  }
  if (from.content_type.empty()) {
    to.body = from.body;
  } else {
    to.set_content(from.body, from.content_type);
  }
}

// Threads serving requests: one per request up to the cap, past it the
// request waits for a thread to finish. Shutdown drops requests still
// waiting and waits for the running ones to end.
class ServingThreads {
 public:
  void enqueue(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_ >= kMaxServingThreads) {
      waiting_.push_back(std::move(fn));
      return;
    }
    start_locked(std::move(fn));
  }

  void shutdown() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_.clear();
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void start_locked(std::function<void()> fn) {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task] { serve(std::move(*task)); }).detach();
      ++running_;
    } catch (const std::system_error&) {
      // No thread to be had: the connection waits for one to finish.
      waiting_.push_back(std::move(*task));
    }
  }

  // Serves `fn`, then whatever waits, until nothing does.
  void serve(std::function<void()> fn) {
    for (;;) {
      try {
        fn();
      } catch (...) {
        // the frame reports its own failures; a request never ends the server
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (waiting_.empty()) {
        if (--running_ == 0) idle_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;                         // guarded by mu_
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
};

// One request's reads and writes on a held connection: the bytes the gate
// already read come first; every wait is bounded by kSocketWait and every
// read by the request's deadline, so a peer that stops sending or reading
// costs a serving thread seconds, never its life.
class HeldStream : public httplib::Stream {
 public:
  HeldStream(HeldConnection& c, std::chrono::steady_clock::time_point deadline) : c_(c), deadline_(deadline) {}

  bool is_readable() const override { return !c_.pending().empty() || wait_for(POLLIN, read_wait()); }
  bool is_writable() const override { return wait_for(POLLOUT, kSocketWait); }

  ssize_t read(char* ptr, size_t size) override {
    if (!c_.pending().empty()) {
      const size_t n = std::min(size, c_.pending().size());
      std::memcpy(ptr, c_.pending().data(), n);
      c_.consume(n);
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(POLLIN, read_wait())) return -1;
    for (;;) {
      const ssize_t n = ::recv(c_.fd(), ptr, size, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(c_.fd(), ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  socket_t socket() const override { return c_.fd(); }

 private:
  std::chrono::milliseconds read_wait() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kSocketWait);
  }

  bool wait_for(short events, std::chrono::milliseconds wait) const {
    pollfd p{c_.fd(), events, 0};
    for (;;) {
      const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
  }

  void address_of(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    if ((local ? ::getsockname(c_.fd(), a, &length) : ::getpeername(c_.fd(), a, &length)) != 0 ||
        addr.ss_family != AF_INET) {
      return;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  HeldConnection& c_;
  const std::chrono::steady_clock::time_point deadline_;
};

// The frame accepts and parses; each accepted socket goes straight to the
// gate (the accept loop never waits on a peer), and each request whose
// head has arrived is served on a serving thread, one request at a time.
class GatedServer : public httplib::Server {
 public:
  GatedServer() : gate_(GateLimits{}, [this](std::unique_ptr<HeldConnection> c) { hand_on(std::move(c)); }) {
    // Accepting only hands the socket to the gate: done on the accept loop.
    new_task_queue = [] { return new InlineQueue(); };
  }
  ~GatedServer() override { end_connections(); }

  // The frame listens with a backlog of a handful; a burst of connections
  // past it has its handshakes dropped and retried a second later. Listening
  // again on the bound socket only widens the queue.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Closes held connections and waits for requests being served.
  void end_connections() {
    gate_.shutdown();
    serving_.shutdown();
  }

 private:
  class InlineQueue : public httplib::TaskQueue {
   public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };

  bool process_and_close_socket(socket_t sock) override {
    gate_.admit(sock);
    return true;
  }

  void hand_on(std::unique_ptr<HeldConnection> c) {
    auto shared = std::make_shared<std::unique_ptr<HeldConnection>>(std::move(c));
    serving_.enqueue([this, shared] { serve_one(std::move(*shared)); });
  }

  void serve_one(std::unique_ptr<HeldConnection> c) {
    HeldStream stream(*c, std::chrono::steady_clock::now() + kBodyDeadline);
    const bool last = ++c->requests_served >= kMaxRequestsPerConnection;
    bool closed = false;
    const bool ok = process_request(stream, last, closed, [](httplib::Request&) {});
    if (ok && !closed && !last) gate_.give_back(std::move(c));
  }

  ServingThreads serving_;
  ConnectionGate gate_;
};

}  // namespace

struct ApiServer::Impl {
  GatedServer server;
};

ApiServer::ApiServer(ApiApp& app) : impl_(std::make_unique<Impl>()), app_(app) {
  GatedServer& s = impl_->server;
  s.set_payload_max_length(kMaxBodyBytes);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    send(app_.handle(to_request(req)), res);
  };
  // Bodies are read here, piece by piece, rather than by the frame: the
  // frame bounds a body by its Content-Length only, and would read a chunked
  // one of any size into memory. Past the bound the rest is not read and
  // the connection closes.
  auto reading_handler = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    std::string body;
    bool too_large = false;
    reader([&](const char* data, size_t length) {
      if (body.size() + length > kMaxBodyBytes) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_large) {
      res.status = 413;
      res.set_header("Connection", "close");
      res.set_content(R"({"detail":"The request body is larger than 16 MB."})", "application/json");
      return;
    }
    Request request = to_request(req);
    request.body = std::move(body);
    send(app_.handle(std::move(request)), res);
  };
  // One handler for every method and path: the application's own table routes.
  s.Get(".*", handler);
  s.Post(".*", reading_handler);
  s.Put(".*", reading_handler);
  s.Patch(".*", reading_handler);
  s.Delete(".*", reading_handler);
  s.Options(".*", handler);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    // Reached only if the frame itself fails; handlers' errors are mapped inside handle().
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::error("local_api.request_failed", {{"error", what}});
    res.status = 500;
    res.set_content(R"({"detail":"Internal Server Error"})", "application/json");
  });
}

ApiServer::~ApiServer() { stop(); }

int ApiServer::bind(int port) {
  httplib::Server& s = impl_->server;
  if (port == 0) {
    int bound = s.bind_to_any_port(kListenAddress);
    if (bound <= 0) throw Error("cannot bind 127.0.0.1 on any port");
    port_ = bound;
  } else {
    if (!s.bind_to_port(kListenAddress, port)) {
      throw Error("cannot bind 127.0.0.1:" + std::to_string(port) + " (address already in use?)");
    }
    port_ = port;
  }
  impl_->server.widen_backlog();
  return port_;
}

void ApiServer::serve() {
  app_.startup();
  bool ok = impl_->server.listen_after_bind();
  impl_->server.end_connections();
  app_.shutdown();
  if (!ok) throw Error("the HTTP server stopped with an error on 127.0.0.1:" + std::to_string(port_));
}

void ApiServer::stop() {
  if (impl_->server.is_running()) impl_->server.stop();
}

bool ApiServer::is_running() const { return impl_->server.is_running(); }

}  // namespace velloran::api
