// The API's own request and response types. Only the server module sees the
// HTTP library; route handlers, guards and the error mapper work on these,
// so they can be exercised without a socket.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velloran::api {

struct Request {
  std::string method;                                        // upper case: "GET", "POST", ...
  std::string path;                                          // percent-decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // Filled by the dispatcher once the route is known.
  std::map<std::string, std::string> path_params;
  Json json;  // the parsed body, for routes that declare one

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The first query value of that name, if any.
  std::optional<std::string> query_value(std::string_view name) const;
  // A path parameter of the matched route (throws std::out_of_range if the route has none).
  const std::string& param(const std::string& name) const { return path_params.at(name); }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file's content, streamed by the server.
  std::optional<std::filesystem::path> file;

  static Response json(const Json& value, int status = 200);
  // {"detail": <detail>}: the shape of every error answer.
  static Response error(int status, const Json& detail);
  static Response html(std::string text, int status = 200);
  // The file's bytes, offered for saving under `download_name`: an ASCII
  // fallback name and the exact name percent-encoded (RFC 6266).
  static Response attachment(const std::filesystem::path& file, std::string content_type,
                             const std::string& download_name);

  // The value of a response header (case-insensitive), if set.
  std::optional<std::string> header(std::string_view name) const;
};

// A request body's text field: its value when it is a string, nothing when
// it is absent, null or of another type (the route's body schema has
// already refused a wrong type where the field is declared).
std::optional<std::string> body_text(const Json& body, const char* key);

// An answer a handler decided on itself; the dispatcher sends it as it is,
// bypassing the service-error mapping.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)) {}
  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

}  // namespace velloran::api
