// The local event log's routes through real HTTP.
#include <gtest/gtest.h>

#include "services/service_container.h"
#include "services/telemetry_service.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

using testing::Served;

// This is for requests that must succeed. Refusals, such as the 422 below, go through the client
// directly.
Json get_json(Served& s, const std::string& path) {
  auto r = s.client().Get(path, s.auth());
  EXPECT_TRUE(r);
  EXPECT_EQ(r->status, 200) << path << " " << r->body;
  return Json::parse(r->body);
}

TEST(TelemetryRoutes, ListSummaryAndClear) {
  Served s;
  auto container = s.app->container();
  auto& events = container->telemetry_service();
  // This event gets its job id as a field of the event, while the next one carries it only inside
  // the payload.
  events.emit("review.accept", Json{{"candidate_id", "c1"}}, {.job_id = std::string("j1")});
  events.emit("detection.started", Json{{"job_id", "j1"}});

  Json listed = get_json(s, "/api/v1/telemetry/events");
  ASSERT_EQ(listed["count"], 2);
  // The event emitted last comes first in the list.
  Json newest = listed["events"][0];
  EXPECT_EQ(newest["event_type"], "detection.started");
  // The payload is delivered as a parsed object, and its stored text form must not show through.
  EXPECT_FALSE(newest.contains("payload_json"));
  EXPECT_EQ(newest["payload"]["job_id"], "j1");
  EXPECT_TRUE(newest.contains("upload_attempts"));
  EXPECT_EQ(get_json(s, "/api/v1/telemetry/events?event_type=review.accept")["events"][0]["job_id"], "j1");

  Json summary = get_json(s, "/api/v1/telemetry/summary");
  EXPECT_EQ(summary["total"], 2);
  EXPECT_TRUE(summary["earliest"].is_string());
  auto cleared = s.client().Delete("/api/v1/telemetry", s.auth());
  EXPECT_EQ(cleared->body, R"({"status":"ok","deleted":2})");
  // Comparing the dumped text also fixes the order of the keys, and an empty log gives null for
  // both times.
  EXPECT_EQ(get_json(s, "/api/v1/telemetry/summary").dump(),
            R"({"total":0,"by_event_type":{},"earliest":null,"latest":null})");
}

TEST(TelemetryRoutes, TheLimitIsCappedBothWays) {
  Served s;
  auto container = s.app->container();
  {
    // 510 events in one transaction (the insert is what emit does, one by one).
    auto tx = container->conn().transaction();
    // Ten more rows than the cap of 500, so that the cap shows.
    for (int i = 0; i < 510; ++i) container->telemetry().insert("review.accept", Json{{"i", i}});
    tx.commit();
  }
  EXPECT_EQ(get_json(s, "/api/v1/telemetry/events?limit=10000")["count"], 500);
  // A negative limit yields no events; it does not mean unlimited.
  EXPECT_EQ(get_json(s, "/api/v1/telemetry/events?limit=-1")["count"], 0);
  // From offset 508 only 2 of the 510 events remain, fewer than the 5 asked for.
  EXPECT_EQ(get_json(s, "/api/v1/telemetry/events?limit=5&offset=508")["count"], 2);
  EXPECT_EQ(s.client().Get("/api/v1/telemetry/events?limit=many", s.auth())->status, 422);
}

}  // namespace
}  // namespace velloran::api
