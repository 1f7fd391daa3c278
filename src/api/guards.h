// The two request guards that make sure a request comes from this machine's
// own window and nowhere else, and the cross-origin rules behind them.
//
// Order, outermost first: the Host guard (a foreign Host is refused before
// anything else looks at the request), the launch-token guard (for paths
// under /api/), then the cross-origin rules. The guards share nothing
// mutable: the token and the allowed names are fixed after start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace velloran::api {

inline constexpr std::string_view SESSION_START_PATH = "/api/v1/session/start";
inline constexpr std::string_view COOKIE_NAME = "velloran_session";
inline constexpr std::string_view HEADER_NAME = "X-Velloran-Token";
inline constexpr std::string_view kForeignCallerRefusal =
    "Not from the Velloran window, so refused. Open Velloran from its own window.";

// The host part of a Host header value, trimmed and lower-cased, when the
// value is exactly a name of letters, digits, dots and hyphens with an
// optional ":port" of one to five digits; nothing for anything else
// (bracketed addresses, user-info, trailing text, an empty value).
std::optional<std::string> host_name(std::optional<std::string_view> header);

// True only for exactly "127.0.0.1" and "localhost".
bool host_allowed(const std::optional<std::string>& host);

// The value of one cookie in a Cookie header, if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// True when `candidate` is present, non-empty and equal to `token`, compared
// in constant time over the bytes.
bool token_matches(const std::optional<std::string>& candidate, std::string_view token);

// Runs the Host guard (exactly one Host header, of an allowed name), the
// launch-token guard and then the write check. Returns the answer that ends
// the request (a refusal, or the session start's redirect), or nothing when
// the request may go on.
std::optional<Response> run_guards(const Request& request, std::string_view token,
                                   const std::vector<std::string>& cors_origins = {});

// A write (any method but GET, HEAD and OPTIONS) whose Origin is present
// and neither this server's own nor one of `cors_origins` is refused 403;
// one with a body type other than JSON is refused 415.
std::optional<Response> check_write(const Request& request, const std::vector<std::string>& cors_origins = {});

// The origins of the development front ends. Only a process started for
// development allows them: any page served from such an origin could
// otherwise read the API with the operator's cookie.
const std::vector<std::string>& development_origins();

// The cross-origin rules: exactly the origins given (none in a release
// run), credentials allowed.
bool origin_allowed(std::string_view origin, const std::vector<std::string>& cors_origins);
// A pre-flight request: OPTIONS with Origin and Access-Control-Request-Method.
bool is_preflight(const Request& request);
Response preflight_response(const Request& request, const std::vector<std::string>& cors_origins);
// Adds the cross-origin headers to an answer for an allowed origin.
void add_cors_headers(const Request& request, Response& response, const std::vector<std::string>& cors_origins);

}  // namespace velloran::api
