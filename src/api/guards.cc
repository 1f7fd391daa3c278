/*
 * Decides from a request's method, headers, path and query whether it may go on to a handler, and
 * builds the answers for cross-origin callers. run_guards is the gate: it checks Host, then for
 * paths under /api/ the token, and hands what passes to check_write; the first refusal ends the
 * chain. An empty optional means "go on", so a Response that comes back has to be sent instead of
 * dispatching the request. The pre-flight and CORS helpers stand beside the gate and share its
 * exact-match origin list.
 */
#include "api/guards.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/text.h"

namespace velloran::api {

// Cuts at the first colon and checks both sides. "LocalHost:8100" gives "localhost"; "[::1]:80"
// leaves "[" as the host, which name_char refuses; "localhost:80:1" leaves "80:1" as the port,
// refused for its colon.
std::optional<std::string> host_name(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const std::string h = to_lower_ascii(trim(*header));
  const size_t colon = h.find(':');
  const std::string host = h.substr(0, colon);
  if (host.empty()) return std::nullopt;
  auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
  if (!std::all_of(host.begin(), host.end(), name_char)) return std::nullopt;
  if (colon != std::string::npos) {
    const std::string port = h.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return host;
}

bool host_allowed(const std::optional<std::string>& host) {
  return host && (*host == "127.0.0.1" || *host == "localhost");
}

// Walks the pairs between semicolons and returns the first with exactly that name, case included;
// a pair without '=' is skipped. In a=1; t="x=y" the name t gives x=y, because only the first '='
// splits and the outer quotes are dropped.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  size_t i = 0;
  while (i < cookie_header.size()) {
    size_t end = cookie_header.find(';', i);
    if (end == std::string_view::npos) end = cookie_header.size();
    std::string_view pair = trim(cookie_header.substr(i, end - i));
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) {
      std::string_view v = trim(pair.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    i = end + 1;
  }
  return std::nullopt;
}

bool token_matches(const std::optional<std::string>& candidate, std::string_view token) {
  // An empty token must match nothing, or a caller sending an empty value would pass.
  if (!candidate || candidate->empty() || token.empty()) return false;
  // The lengths are not secret (the token's form is public); the bytes are.
  if (candidate->size() != token.size()) return false;
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the length check has to come first.
  return CRYPTO_memcmp(candidate->data(), token.data(), token.size()) == 0;
}

namespace {

Response refuse_foreign_caller() { return Response::error(403, std::string(kForeignCallerRefusal)); }

std::optional<std::string> session_cookie(const Request& request) {
  // Every Cookie header counts: a client may send the cookies in several.
  for (const auto& [name, value] : request.headers) {
    if (name != "cookie") continue;
    if (auto v = cookie_value(value, COOKIE_NAME)) return v;
  }
  return std::nullopt;
}

// Request::header shows only the first of several, so a second Host would go unnoticed without
// this count. The name must be given in lower case, as the stored names are.
size_t header_count(const Request& request, std::string_view name) {
  return static_cast<size_t>(
      std::count_if(request.headers.begin(), request.headers.end(), [&](const auto& h) { return h.first == name; }));
}

bool is_write(const Request& request) {
  return request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
}

// The origin a page served by this process has: "http://" and the Host header as sent.
bool same_origin(std::string_view origin, const Request& request) {
  const auto host = request.header("host");
  return host && to_lower_ascii(origin) == "http://" + to_lower_ascii(trim(*host));
}

}  // namespace

std::optional<Response> run_guards(const Request& request, std::string_view token,
                                   const std::vector<std::string>& cors_origins) {
  // Holds for paths outside /api/ too. A web page whose domain resolves to this machine still
  // sends its own domain as Host, and stops here.
  if (header_count(request, "host") != 1 || !host_allowed(host_name(request.header("host")))) {
    return Response::error(400, "Invalid host header");
  }
  if (!starts_with(request.path, "/api/")) return std::nullopt;

  // The browser has no session cookie yet, so the token comes from the query and this branch must
  // stay ahead of the cookie check. The answer sets the cookie and sends the browser on to "/"
  // with a GET.
  if (request.path == SESSION_START_PATH) {
    if (!token_matches(request.query_value("launch"), token)) return refuse_foreign_caller();
    Response r;
    r.status = 303;
    r.content_type.clear();
    r.headers.emplace_back("Location", "/");
    r.headers.emplace_back("Set-Cookie",
                           std::string(COOKIE_NAME) + "=" + std::string(token) + "; HttpOnly; Path=/; SameSite=Strict");
    return r;
  }
  // Either carrier is enough: a wrong or missing cookie does not spoil a right header.
  if (!token_matches(session_cookie(request), token) && !token_matches(request.header(HEADER_NAME), token)) {
    return refuse_foreign_caller();
  }
  return check_write(request, cors_origins);
}

std::optional<Response> check_write(const Request& request, const std::vector<std::string>& cors_origins) {
  if (!is_write(request)) return std::nullopt;
  // The session cookie rides along with a form another local page posts
  // (SameSite does not tell ports apart), so a write must come from our own
  // pages or from a client that sends no Origin at all.
  if (auto origin = request.header("origin");
      origin && !same_origin(*origin, request) && !origin_allowed(*origin, cors_origins)) {
    return refuse_foreign_caller();
  }
  // HTML forms cannot send JSON as their type, so this keeps them out. Parameters are cut off
  // first: "application/json; charset=utf-8" passes, and so does an absent or blank type.
  if (auto type = request.header("content-type"); type && !trim(*type).empty()) {
    const std::string media = to_lower_ascii(trim(type->substr(0, type->find(';'))));
    if (media != "application/json") {
      return Response::error(415, "Send the request body as JSON (Content-Type: application/json).");
    }
  }
  return std::nullopt;
}

const std::vector<std::string>& development_origins() {
  static const std::vector<std::string> kOrigins = {"http://localhost:3000", "http://localhost:8100",
                                                    "http://127.0.0.1:3000", "http://127.0.0.1:8100",
                                                    "http://localhost:5173", "http://127.0.0.1:5173"};
  return kOrigins;
}

// Whole strings are compared, case and port included, and an empty list allows nothing.
bool origin_allowed(std::string_view origin, const std::vector<std::string>& cors_origins) {
  return std::find(cors_origins.begin(), cors_origins.end(), origin) != cors_origins.end();
}

bool is_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.header("origin") && request.header("access-control-request-method");
}

Response preflight_response(const Request& request, const std::vector<std::string>& cors_origins) {
  std::string origin = request.header("origin").value_or("");
  Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Vary", "Origin");
  if (!origin_allowed(origin, cors_origins)) {
    r.status = 400;
    r.body = "Disallowed CORS origin";
    return r;
  }
  r.status = 200;
  r.body = "OK";
  // Browsers reject "*" when credentials are allowed, so the caller's own origin is echoed.
  r.headers.emplace_back("Access-Control-Allow-Origin", origin);
  r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  r.headers.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  if (auto asked = request.header("access-control-request-headers")) {
    r.headers.emplace_back("Access-Control-Allow-Headers", *asked);
  }
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  return r;
}

// Appends without looking for headers already there, so call it once per answer: browsers reject a
// repeated Access-Control-Allow-Origin.
void add_cors_headers(const Request& request, Response& response, const std::vector<std::string>& cors_origins) {
  auto origin = request.header("origin");
  if (!origin || !origin_allowed(*origin, cors_origins)) return;
  response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  response.headers.emplace_back("Vary", "Origin");
}

}  // namespace velloran::api
