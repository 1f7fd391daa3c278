/*
 * Makes one fresh loopback request per call and reduces every outcome to ready or not, so it can
 * be called repeatedly.
 */
#include "api/health_probe.h"

#include <httplib.h>

#include "api/guards.h"

namespace velloran::api {

bool health_answers(int port, std::string_view token, std::chrono::milliseconds timeout) {
  try {
    httplib::Client client("127.0.0.1", port);
    // Each phase has its own limit, so the whole call can outlast one timeout.
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    httplib::Headers headers{{std::string(HEADER_NAME), std::string(token)}};
    auto res = client.Get("/api/v1/health", headers);
    return res && res->status == 200;
  } catch (const std::exception&) {
    return false;  // any OS-level failure means "not ready yet"
  }
}

}  // namespace velloran::api
