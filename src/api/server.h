// The HTTP server: binds the API application to 127.0.0.1 and moves requests
// and answers between the socket and `ApiApp::handle`. Its own threads only do
// socket I/O and the guards; every handler runs on the application's pool.
//
// Usage: bind(), then serve() on the thread that should own the server
// (it runs the lifespan start, serves until stop(), then the lifespan end).
// stop() may be called from any thread.
#pragma once

#include <memory>
#include <string>

namespace velloran::api {

class ApiApp;

inline constexpr const char* kListenAddress = "127.0.0.1";

class ApiServer {
 public:
  explicit ApiServer(ApiApp& app);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and returns the port bound.
  // Throws velloran::Error when the address cannot be bound.
  int bind(int port);

  // Runs the lifespan start, serves until stop(), then runs the lifespan end.
  // Throws velloran::Error if serving fails. REQUIRES: bind() succeeded.
  void serve();

  void stop();
  bool is_running() const;
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ApiApp& app_;
  int port_ = 0;
};

}  // namespace velloran::api
