#include "api/http.h"

#include "common/text.h"

namespace velloran::api {

namespace {

std::optional<std::string> find_ci(const std::vector<std::pair<std::string, std::string>>& items,
                                   std::string_view name) {
  std::string wanted = to_lower_ascii(name);
  for (const auto& [k, v] : items) {
    if (to_lower_ascii(k) == wanted) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  return find_ci(headers, name);
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::error(int status, const Json& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return json(body, status);
}

Response Response::html(std::string text, int status) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(text);
  return r;
}

std::optional<std::string> Response::header(std::string_view name) const {
  return find_ci(headers, name);
}

}  // namespace velloran::api
