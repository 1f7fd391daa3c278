/*
 * Serves the local telemetry log through three routes: a page of events, a set of counts, and a
 * full delete. Every handler holds `app` by reference and asks it for the container when a request
 * arrives, so `app` must outlive the routes. Listing bounds the caller's numbers before the
 * service sees them, then edits each returned row and moves it into the answer. The summary and
 * the delete each rest on a single service call.
 */
#include <algorithm>

#include "api/api_app.h"
#include "api/route_groups.h"
#include "services/service_container.h"
#include "services/telemetry_service.h"

namespace velloran::api {

namespace {

// A larger limit is lowered, not refused: 2000 becomes 500. The parameter's help text repeats the
// number and must change with it.
constexpr int64_t kMaxEvents = 500;

// The fallback covers only an absent parameter.
int64_t query_integer(const Request& r, const char* name, int64_t fallback) {
  auto v = r.query_value(name);
  return v ? std::stoll(*v) : fallback;  // checked as an integer before the handler runs
}

}  // namespace

void add_telemetry_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);

  app.add_route({"GET",
                 prefix + "/telemetry/events",
                 "list_telemetry_events",
                 "The local event log, newest first",
                 std::nullopt,
                 {{"limit", "integer", false, "at most 500 (default 50)"},
                  {"offset", "integer", false, "default 0"},
                  {"event_type", "string", false, "only this event type"}},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // A negative limit would mean "no limit" to the database; the cap holds both ways.
                   int64_t limit = std::clamp<int64_t>(query_integer(r, "limit", 50), 0, kMaxEvents);
                   // Only the lower end is bounded: -5 becomes 0, while a large offset passes
                   // through unchanged.
                   int64_t offset = std::max<int64_t>(query_integer(r, "offset", 0), 0);
                   auto container = app.container();
                   Json events = Json::array();
                   for (db::Row& row :
                        container->telemetry_service().list_recent(limit, offset, r.query_value("event_type"))) {
                     // Drops the stored payload from the listing. The row is bound by non-const
                     // reference because it is edited in place and then moved from.
                     row.json().erase("payload_json");
                     events.push_back(std::move(row.json()));
                   }
                   Json body = Json::object();
                   // Must be taken before the move below, which leaves `events` without its
                   // elements. It counts this page, not the whole log.
                   size_t count = events.size();
                   body["events"] = std::move(events);
                   body["count"] = count;
                   return Response::json(body);
                 }});

  app.add_route({"GET",
                 prefix + "/telemetry/summary",
                 "get_telemetry_summary",
                 "Counts over the local event log",
                 std::nullopt,
                 {},
                 [&app](RouteContext&) {
                   const telemetry::TelemetrySummary s = app.container()->telemetry_service().summary();
                   // Started as an object so that a log without events answers {} and not null.
                   Json by_type = Json::object();
                   for (const auto& [type, n] : s.by_event_type) by_type[type] = n;
                   return Response::json(Json{{"total", s.total},
                                              {"by_event_type", std::move(by_type)},
                                              {"earliest", json_or_null(s.earliest)},
                                              {"latest", json_or_null(s.latest)}});
                 }});

  app.add_route({"DELETE",
                 prefix + "/telemetry",
                 "clear_telemetry",
                 "Delete every local event",
                 std::nullopt,
                 {},
                 [&app](RouteContext&) {
                   // Takes no filter or confirmation; the number returned is reported as
                   // `deleted`.
                   int64_t deleted = app.container()->telemetry_service().clear();
                   Json body = Json::object();
                   body["status"] = "ok";
                   body["deleted"] = deleted;
                   return Response::json(body);
                 }});
}

}  // namespace velloran::api
