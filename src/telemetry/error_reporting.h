// Scrubbed error reports: the one channel by which anything leaves the
// machine, and only when the operator allows it.
//
// An event is rebuilt by `before_send` from an allow-list before it is
// queued, so document text, personal data, paths and exception messages
// cannot leave whatever is added to events later. Sending happens on a
// background thread of its own from a small bounded queue (a full queue
// drops the new event); a request that reports a failure never waits on the
// network. Nothing here raises into its caller.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velloran::telemetry {

// Where a reporting endpoint ("https://<key>@<host>/<project>") sends its
// events, and the key that authorises them. Nothing for anything else.
struct ReportingEndpoint {
  std::string store_url;
  std::string public_key;
  static std::optional<ReportingEndpoint> parse(std::string_view dsn);
};

// The allow-list filter: the event rebuilt from its permitted parts, or
// nothing (an event that is not an object is not sent). `hint` is the
// exception reported, searched for SQLite's own error name.
std::optional<Json> before_send(const Json& event, std::exception_ptr hint = nullptr);

// SQLite's error-code name ("SQLITE_BUSY") carried by the exception or any
// exception it was raised from, first found.
std::optional<std::string> sqlite_error_name(std::exception_ptr error);

// Starts the process's reporting client. False, with nothing started, when
// reporting is off or no endpoint is given (or it cannot be read).
bool init(const std::string& dsn, bool enabled, const std::string& release, const std::string& device_id);

// Queues one failure the program carried on after; true when the client took it.
bool report_handled(std::exception_ptr error) noexcept;
// The same for a failure known only by its kind (no exception, no message).
bool report_handled_kind(const std::string& kind) noexcept;

// Sends what is queued, waiting at most `wait`, and stops the client.
void shutdown_reporting(std::chrono::milliseconds wait) noexcept;

// Tests: where events go instead of the network (url, auth header, body).
using ReportTransport = std::function<bool(const std::string&, const std::string&, const std::string&)>;
void set_report_transport_for_testing(ReportTransport transport);

}  // namespace velloran::telemetry
