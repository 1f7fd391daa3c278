/*
 * Turns the route table into an OpenAPI document and renders that document as two HTML pages. Data
 * flows one way: openapi_document reads the table into JSON, and docs_page and reference_page read
 * only that JSON, so a field must be put there before a page can show it. add_docs_routes ties
 * them together with handlers that rebuild the document for each request and cache nothing.
 */
#include "api/api_docs.h"

#include "api/api_app.h"
#include "common/text.h"
#include "common/version.h"

namespace velloran::api {

namespace {

std::string lower(const std::string& s) { return to_lower_ascii(s); }

// Scans for each {...} in turn and keeps the part before a colon as the name. For
// "/items/{id:path}" the brace is at 7 and its close at 15, so the text is "id:path" and the name
// "id". A pattern without braces gives an empty array, and an unclosed brace ends the scan with
// the names found so far.
Json path_parameters(const std::string& pattern) {
  Json params = Json::array();
  size_t i = 0;
  while ((i = pattern.find('{', i)) != std::string::npos) {
    size_t close = pattern.find('}', i);
    if (close == std::string::npos) break;
    std::string name = pattern.substr(i + 1, close - i - 1);
    if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(0, colon);
    Json p = Json::object();
    p["name"] = name;
    p["in"] = "path";
    p["required"] = true;
    p["schema"] = Json{{"type", "string"}};
    params.push_back(p);
    // Resumes after the closing brace; without this step, find would return the same opening brace
    // for ever.
    i = close + 1;
  }
  return params;
}

const char* kPageStyle =
    "body{font-family:system-ui,sans-serif;margin:2rem;color:#0A0A0B;background:#F7F7F8}"
    "h1{font-size:1.4rem}table{border-collapse:collapse;width:100%;background:#fff}"
    "td,th{border:1px solid #E5E7EB;padding:6px 10px;text-align:left;vertical-align:top}"
    "code,pre{font-family:ui-monospace,monospace;font-size:13px}"
    "pre{background:#fff;border:1px solid #E5E7EB;padding:8px;overflow:auto}"
    ".m{font-weight:600;color:#064E2B}section{margin-bottom:1.5rem}";

// Leaves the body open: the caller appends its content and the closing tags. `what` goes in as it
// is, without escape_xml, so it must be plain text; both callers pass a literal.
std::string page_head(const Json& openapi, const std::string& what) {
  std::string title = openapi["info"]["title"].get<std::string>() + " " + openapi["info"]["version"].get<std::string>();
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escape_xml(title) + " - " + what +
         "</title><style>" + kPageStyle + "</style></head><body><h1>" + escape_xml(title) + "</h1>";
}

}  // namespace

Json openapi_document(const RouteTable& routes) {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", kApiTitle}, {"version", kPackageVersion}};
  Json paths = Json::object();
  for (const Route& r : routes.routes()) {
    if (!r.documented) continue;
    Json op = Json::object();
    op["operationId"] = r.name;
    op["summary"] = r.summary;
    Json params = path_parameters(r.pattern);
    for (const QueryParam& q : r.query) {
      Json p = Json::object();
      p["name"] = q.name;
      p["in"] = "query";
      p["required"] = q.required;
      p["schema"] = Json{{"type", q.type}};
      if (!q.description.empty()) p["description"] = q.description;
      params.push_back(p);
    }
    // The key is left out when there are no parameters, which is what reference_page tests before
    // it prints that heading.
    if (!params.empty()) op["parameters"] = params;
    if (r.body_schema) {
      op["requestBody"] = Json{{"required", true}, {"content", {{"application/json", {{"schema", *r.body_schema}}}}}};
    }
    op["responses"] = Json{{"200", {{"description", "Successful answer"}}},
                           {"422", {{"description", "Input does not match the declared input"}}}};
    // Keyed by pattern, then method, so GET and POST on one pattern share a path entry with two
    // operations. A second route with the same pattern and method would replace the first.
    paths[r.pattern][lower(r.method)] = op;
  }
  doc["paths"] = paths;
  return doc;
}

// Expects a document shaped as openapi_document makes it: operationId and summary must be strings,
// or get throws.
std::string docs_page(const Json& openapi) {
  std::string html = page_head(openapi, "routes");
  html += "<table><tr><th>Method</th><th>Path</th><th>Name</th><th>Summary</th></tr>";
  for (const auto& [path, ops] : openapi["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      html += "<tr><td class=\"m\">" + escape_xml(to_lower_ascii(method)) + "</td><td><code>" + escape_xml(path) +
              "</code></td><td>" + escape_xml(op["operationId"].get<std::string>()) + "</td><td>" +
              escape_xml(op["summary"].get<std::string>()) + "</td></tr>";
    }
  }
  html +=
      "</table><p><a href=\"/openapi.json\">openapi.json</a> &middot; <a "
      "href=\"/redoc\">reference</a></p></body></html>";
  return html;
}

// Parameters and body are escaped after the dump, so an angle bracket in a description shows as
// text.
std::string reference_page(const Json& openapi) {
  std::string html = page_head(openapi, "reference");
  for (const auto& [path, ops] : openapi["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      html += "<section><h2><span class=\"m\">" + escape_xml(method) + "</span> <code>" + escape_xml(path) +
              "</code></h2><p>" + escape_xml(op["summary"].get<std::string>()) + "</p>";
      if (op.contains("parameters")) {
        html += "<h3>Parameters</h3><pre>" + escape_xml(op["parameters"].dump(2)) + "</pre>";
      }
      if (op.contains("requestBody")) {
        html += "<h3>Body</h3><pre>" + escape_xml(op["requestBody"].dump(2)) + "</pre>";
      }
      html += "</section>";
    }
  }
  html += "</body></html>";
  return html;
}

// The handlers hold a reference to the app's table, not a copy, so that table must stay alive and
// in place for as long as they can be called.
void add_docs_routes(ApiApp& app) {
  // The documents are built when asked for, so routes declared after this
  // call (every route group) are listed too.
  const RouteTable& routes = app.routes();
  app.add_route({"GET",
                 "/openapi.json",
                 "openapi",
                 "",
                 std::nullopt,
                 {},
                 [&routes](RouteContext&) { return Response::json(openapi_document(routes)); },
                 false});
  app.add_route({"GET",
                 "/docs",
                 "docs",
                 "",
                 std::nullopt,
                 {},
                 [&routes](RouteContext&) { return Response::html(docs_page(openapi_document(routes))); },
                 false});
  app.add_route({"GET",
                 "/redoc",
                 "redoc",
                 "",
                 std::nullopt,
                 {},
                 [&routes](RouteContext&) { return Response::html(reference_page(openapi_document(routes))); },
                 false});
}

}  // namespace velloran::api
