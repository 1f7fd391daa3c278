// The one place where a service exception becomes an HTTP answer.
//
// Every route handler's uncaught exception comes here with the handler's name
// as `context`. Named refusals are 409 (a refused Matter creation 400) with
// their own detail; a value error is 404 with its message; anything else is
// 500 "<context>: <message>", logged as an error.
#pragma once

#include <exception>
#include <string_view>

#include "api/http.h"

namespace velloran::api {

Response handle_service_error(std::exception_ptr error, std::string_view context);

}  // namespace velloran::api
