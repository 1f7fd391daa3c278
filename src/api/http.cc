/*
 * Builds the API's answers and looks up headers, query values and body fields, reporting absence
 * as an empty optional instead of an exception.
 */
#include "api/http.h"

#include <cctype>

#include "common/text.h"

namespace velloran::api {

namespace {

// Lower-cases both sides, so it serves request headers and the mixed-case response names alike;
// the first match wins.
std::optional<std::string> find_ci(const std::vector<std::pair<std::string, std::string>>& items,
                                   std::string_view name) {
  std::string wanted = to_lower_ascii(name);
  for (const auto& [k, v] : items) {
    if (to_lower_ascii(k) == wanted) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return find_ci(headers, name); }

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw while the
  // answer is being built.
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

Response Response::attachment(const std::filesystem::path& file, std::string content_type,
                              const std::string& download_name) {
  Response r;
  r.content_type = std::move(content_type);
  r.file = file;
  // Both names are built byte by byte. "Jö 1.pdf" in UTF-8 gives the fallback "J__ 1.pdf", as ö is
  // two bytes, and the encoded "J%C3%B6%201.pdf". Quotes and line breaks become '_' or %XX, so a
  // name cannot end the quoted string or the header line.
  std::string fallback, encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char ch : download_name) {
    const bool plain = std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_';
    fallback += plain || ch == ' ' ? static_cast<char>(ch) : '_';
    if (plain) {
      encoded += static_cast<char>(ch);
    } else {
      encoded += '%';
      encoded += kHex[ch >> 4];
      encoded += kHex[ch & 15];
    }
  }
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded);
  return r;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_ci(headers, name); }

std::optional<std::string> body_text(const Json& body, const char* key) {
  // The order matters: on a const object, operator[] with a missing key is undefined behaviour, so
  // contains must come first.
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace velloran::api
