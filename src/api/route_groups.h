// The route groups of the services, one file each. Each adds its routes to
// the application; handlers stay thin: parse, call one service method,
// answer JSON.
#pragma once

namespace velloran::api {

class ApiApp;

// GET /api/v1/telemetry/events, GET /api/v1/telemetry/summary, DELETE /api/v1/telemetry.
void add_telemetry_routes(ApiApp& app);

}  // namespace velloran::api
