/*
 * Checks the two steps a request passes before its handler: finding the route by method and path,
 * then comparing the query and body with what the route declares. Handlers are null throughout,
 * because neither step calls them. body_route supplies the route for the input tests, and
 * problems_of unpacks the 422 answer that check_input returns on a mismatch.
 */
#include "api/route_table.h"

#include <gtest/gtest.h>

#include "api/input_check.h"

namespace velloran::api {
namespace {

TEST(RouteTable, PatternMatching) {
  // {job_id} takes exactly one non-empty segment, while {path:path} takes the whole rest with its
  // slashes and may be empty. A trailing slash counts, so "/api/v1/health/" is not
  // "/api/v1/health".
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"/api/v1/jobs/{job_id}", "/api/v1/jobs/abc", true, {{"job_id", "abc"}}},
      {"/api/v1/jobs/{job_id}", "/api/v1/jobs/", false, {}},
      {"/api/v1/jobs/{job_id}", "/api/v1/jobs/a/b", false, {}},
      {"/api/v1/jobs/{job_id}/pages/{n}", "/api/v1/jobs/j/pages/3", true, {{"job_id", "j"}, {"n", "3"}}},
      {"/api/v1/health", "/api/v1/health/", false, {}},
      {"/{path:path}", "/", true, {{"path", ""}}},
      {"/{path:path}", "/matters/1/review", true, {{"path", "matters/1/review"}}},
      {"/assets/{path:path}", "/assets/js/app.js", true, {{"path", "js/app.js"}}},
      {"/assets/{path:path}", "/other/app.js", false, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> params;
    EXPECT_EQ(match_pattern(c.pattern, c.path, params), c.matches) << c.pattern << " " << c.path;
    // Parameters are compared only after a match; what a failed match leaves in the map is not
    // fixed here.
    if (c.matches) {
      EXPECT_EQ(params, c.params) << c.path;
    }
  }
}

TEST(RouteTable, FirstMatchWinsAndOtherMethodsAreReported) {
  RouteTable t;
  t.add({"GET", "/api/v1/x", "x", "", std::nullopt, {}, nullptr});
  // The catch-all also fits "/api/v1/x", so it must be added last: the first fitting route wins.
  t.add({"GET", "/{path:path}", "page", "", std::nullopt, {}, nullptr});
  EXPECT_EQ(t.match("GET", "/api/v1/x").route->name, "x");
  // HEAD is served by the GET route.
  EXPECT_EQ(t.match("HEAD", "/api/v1/x").route->name, "x");
  EXPECT_EQ(t.match("GET", "/api/v1/y").route->name, "page");
  auto post = t.match("POST", "/api/v1/x");
  EXPECT_EQ(post.route, nullptr);
  // No route, yet the path is known: this lets a caller tell a wrong method from an unknown path.
  EXPECT_TRUE(post.path_matched);
}

// The body needs source_folder. In the query, mode is required and limit may be left out, but has
// to be an integer when given.
Route body_route() {
  Route r{"POST",
          "/api/v1/jobs",
          "create_job",
          "",
          Json::parse(R"({
    "type": "object",
    "required": ["source_folder"],
    "properties": {
      "source_folder": {"type": "string"},
      "detect_after_creation": {"type": "boolean"}
    }})"),
          {{"limit", "integer", false, ""}, {"mode", "string", true, ""}},
          nullptr};
  return r;
}

Json problems_of(const std::optional<Response>& r) {
  EXPECT_TRUE(r.has_value());
  // EXPECT_TRUE does not stop the test, so an empty optional must not be dereferenced below.
  if (!r) return Json();
  EXPECT_EQ(r->status, 422);
  return Json::parse(r->body)["detail"];
}

TEST(InputCheck, ValidInputPassesAndTheBodyIsParsed) {
  Route route = body_route();
  Request req;
  // Query values arrive as text, and "-5" counts as an integer.
  req.query = {{"mode", "a"}, {"limit", "-5"}};
  req.body = R"({"source_folder": "/x", "detect_after_creation": true})";
  EXPECT_FALSE(check_input(route, req).has_value());
  EXPECT_EQ(req.json["source_folder"], "/x");
}

TEST(InputCheck, MismatchesAre422WithTheirLocations) {
  Route route = body_route();
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
    // A missing body key is reported at the object that lacks it, ["body"], while a value of the
    // wrong type is reported at its own field.
    Json first_loc;
  } cases[] = {
      {{{"mode", "a"}}, "", Json::parse(R"(["body"])")},
      {{{"mode", "a"}}, "{not json", Json::parse(R"(["body"])")},
      {{{"mode", "a"}}, R"({"detect_after_creation": true})", Json::parse(R"(["body"])")},
      {{{"mode", "a"}}, R"({"source_folder": 5})", Json::parse(R"(["body","source_folder"])")},
      {{{"mode", "a"}}, R"([1,2])", Json::parse(R"(["body"])")},
      {{}, R"({"source_folder": "/x"})", Json::parse(R"(["query","mode"])")},
      {{{"mode", "a"}, {"limit", "ten"}}, R"({"source_folder": "/x"})", Json::parse(R"(["query","limit"])")},
  };
  for (const auto& c : cases) {
    Request req;
    req.query = c.query;
    req.body = c.body;
    Json problems = problems_of(check_input(route, req));
    // ASSERT ends the test here, as problems[0] below needs an element.
    ASSERT_TRUE(problems.is_array() && !problems.empty()) << c.body;
    EXPECT_EQ(problems[0]["loc"], c.first_loc) << c.body;
    EXPECT_TRUE(problems[0]["msg"].is_string());
  }
}

}  // namespace
}  // namespace velloran::api
