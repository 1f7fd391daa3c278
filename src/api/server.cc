#include "api/server.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/api_app.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"

namespace velloran::api {

namespace {

// Connections served at once, each on a thread of its own: a client that
// trickles its request (or keeps its connection idle) holds one thread and
// never the others'. Past the cap, connections wait for a free thread.
constexpr size_t kMaxConnectionThreads = 256;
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

// The frame's connection queue: a thread per connection up to the cap, so
// that a few slow or idle clients cannot hold every socket thread the way
// they can a small fixed pool. Shutdown drops connections still waiting for
// a thread and waits for the running ones to end (the frame has closed the
// listening socket, and each connection's read times out).
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_ >= kMaxConnectionThreads) {
      waiting_.push_back(std::move(fn));
      return;
    }
    start_locked(std::move(fn));
  }

  void shutdown() override {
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
        // the frame reports its own failures; a connection never ends the server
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

}  // namespace

struct ApiServer::Impl {
  httplib::Server server;
};

ApiServer::ApiServer(ApiApp& app) : impl_(std::make_unique<Impl>()), app_(app) {
  httplib::Server& s = impl_->server;
  s.new_task_queue = [] { return new ConnectionThreads(); };
  s.set_payload_max_length(kMaxBodyBytes);
  s.set_keep_alive_timeout(5);
  // Answers are small and written in pieces; without this each one waits
  // out the peer's delayed acknowledgement.
  s.set_tcp_nodelay(true);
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
  return port_;
}

void ApiServer::serve() {
  app_.startup();
  bool ok = impl_->server.listen_after_bind();
  app_.shutdown();
  if (!ok) throw Error("the HTTP server stopped with an error on 127.0.0.1:" + std::to_string(port_));
}

void ApiServer::stop() {
  if (impl_->server.is_running()) impl_->server.stop();
}

bool ApiServer::is_running() const { return impl_->server.is_running(); }

}  // namespace velloran::api
