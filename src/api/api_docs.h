// The API's own description, generated from the route table so that it
// lists every route that exists: an OpenAPI document at /openapi.json and two
// self-contained reading pages (/docs, a compact index; /redoc, a full
// reference). Served only when VELLORAN_API_DOCS is "1".
#pragma once

#include <string>

#include "common/json.h"

namespace velloran::api {

class ApiApp;
class RouteTable;

Json openapi_document(const RouteTable& routes);
std::string docs_page(const Json& openapi);
std::string reference_page(const Json& openapi);

// Adds GET /openapi.json, /docs and /redoc.
void add_docs_routes(ApiApp& app);

}  // namespace velloran::api
