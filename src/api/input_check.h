// Checks a request against its route's declared input before the handler
// runs: query parameters (presence and type) and the JSON body (parse, then
// the route's JSON Schema). A failed check is answered 422 with a list of
// problems, each {"loc": [...], "msg": text, "type": code}.
#pragma once

#include <optional>

#include "api/http.h"
#include "api/route_table.h"

namespace velloran::api {

// Fills `request.json` from the body when the route declares a body.
// Returns the 422 answer when the input does not match, nothing otherwise.
std::optional<Response> check_input(const Route& route, Request& request);

// A query flag declared "boolean" (so already checked): true for "true",
// "1", "yes", "on" in any case; `fallback` when the flag is absent.
bool query_flag(const Request& request, std::string_view name, bool fallback = false);

}  // namespace velloran::api
