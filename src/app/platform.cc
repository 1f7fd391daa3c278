/*
 * Probes the loopback port with a TCP connection that cannot block past its timeout, and hands
 * URLs to the system's opener as a separate process.
 */
#include "app/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "common/subprocess.h"

namespace velloran::app {

bool port_answers(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    // A non-blocking connect may finish at once; otherwise EINPROGRESS means the outcome has to be
    // waited for.
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      // Writable only means the attempt has ended, and a refused connection ends too; SO_ERROR
      // tells the two apart.
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
  std::vector<std::string> argv = {"/usr/bin/open", url};
#else
  std::vector<std::string> argv = {"xdg-open", url};
#endif
  if (spawn_detached(argv)) return true;
  // Only the program's name is logged, not the URL it was given.
  log::warning("desktop.browser_open_failed", {{"program", argv[0]}});
  return false;
}

}  // namespace velloran::app
