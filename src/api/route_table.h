// The table of routes: each route's method, path pattern, name, declared
// input and handler. The table is the one source for dispatch, for the 422
// input checks and for the generated API description, so a route that exists
// is always described and always checked.
//
// Patterns are matched in the order routes were added; the first match wins.
// "{name}" matches one non-empty path segment; "{name:path}" (last only)
// matches the rest of the path, empty included.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "common/json.h"

namespace velloran::api {

// What a handler has besides its request: tasks to run after the response
// (on the same worker pool), for long background work.
class RouteContext {
 public:
  explicit RouteContext(const Request& request) : request_(request) {}
  const Request& request() const { return request_; }
  void after_response(std::function<void()> task) { after_.push_back(std::move(task)); }
  std::vector<std::function<void()>> take_after_response() { return std::move(after_); }

 private:
  const Request& request_;
  std::vector<std::function<void()>> after_;
};

using Handler = std::function<Response(RouteContext&)>;

struct QueryParam {
  std::string name;
  std::string type = "string";  // "string", "integer", "boolean"
  bool required = false;
  std::string description;
};

struct Route {
  std::string method;   // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string pattern;  // "/api/v1/jobs/{job_id}"
  std::string name;     // the handler's name: the context of its error answers
  std::string summary;
  std::optional<Json> body_schema;  // JSON Schema (draft 7) the body must match
  std::vector<QueryParam> query;
  Handler handler;
  bool documented = true;  // listed in the API description
  // When set and answering false, the route is answered as absent (404
  // "Not found") before anything about the request is looked at.
  std::function<bool()> available;
};

class RouteTable {
 public:
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  struct Match {
    const Route* route = nullptr;  // null: nothing matched
    bool path_matched = false;     // some route has this path but another method
    std::map<std::string, std::string> params;
  };
  Match match(const std::string& method, const std::string& path) const;

 private:
  std::vector<Route> routes_;
};

// True when `path` matches `pattern`; fills `params`.
bool match_pattern(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params);

}  // namespace velloran::api
