/*
 * Finds the route for a method and path by comparing the two segment by segment, in the order the
 * routes were added.
 */
#include "api/route_table.h"

#include <string_view>

#include "common/text.h"

namespace velloran::api {

namespace {

// "/a/b" gives "a" and "b", while "/a/" gives "a" and an empty segment, so a trailing slash makes
// a different path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', i);
    out.push_back(path.substr(i, slash == std::string_view::npos ? path.npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace

bool match_pattern(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string_view> pat = segments(pattern);
  std::vector<std::string_view> got = segments(path);
  std::map<std::string, std::string> found;
  size_t offset = 1;  // where got[i] starts in `path`
  for (size_t i = 0; i < pat.size(); ++i) {
    std::string_view p = pat[i];
    bool is_param = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    // A ":path" parameter takes the rest, slashes included. For "/files/{p:path}" and
    // "/files/a/b", offset is 1 + 5 + 1 = 7, so p is "a/b". A bare "/files" matches too, with p
    // empty, since this comes before the length checks.
    if (is_param && p.ends_with(":path}")) {
      std::string name(p.substr(1, p.size() - 2 - 5));
      found[name] = offset <= path.size() ? path.substr(offset) : "";
      params = std::move(found);
      return true;
    }
    if (i >= got.size()) return false;
    if (is_param) {
      if (got[i].empty()) return false;
      found[std::string(p.substr(1, p.size() - 2))] = std::string(got[i]);
    } else if (p != got[i]) {
      return false;
    }
    offset += got[i].size() + 1;
  }
  if (got.size() != pat.size()) return false;
  params = std::move(found);
  return true;
}

void RouteTable::add(Route route) { routes_.push_back(std::move(route)); }

// The first fit wins, so a literal route must be added before a parameter route that also covers
// it. When route is unset, path_matched tells a wrong method from an unknown path.
RouteTable::Match RouteTable::match(const std::string& method, const std::string& path) const {
  Match m;
  // HEAD is answered by the GET route, without a body.
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  for (const Route& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match_pattern(r.pattern, path, params)) continue;
    if (r.method == wanted) {
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    m.path_matched = true;
  }
  return m;
}

}  // namespace velloran::api
