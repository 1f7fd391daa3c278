/*
 * Writes, lists, counts and empties the event log over one borrowed connection, which has to
 * outlive the repository. insert and clear commit before they return, so their result describes a
 * finished change, while list_recent and summary leave the table alone. A payload is stored as
 * JSON text by insert and turned back into JSON by list_recent. The event type goes to the table
 * as given, without a look at EVENT_TYPES here.
 */
#include "telemetry/telemetry_repository.h"

#include "common/clock.h"
#include "common/random.h"

namespace velloran::telemetry {

const std::set<std::string>& EVENT_TYPES() {
  // Built on the first call and kept until the process ends, so callers may hold on to the
  // reference.
  static const std::set<std::string> types = {"detection.started",
                                              "detection.document_complete",
                                              "detection.completed",
                                              "review.accept",
                                              "review.reject",
                                              "review.reset",
                                              "review.dismiss",
                                              "review.resize",
                                              "review.relabel",
                                              "review.add_candidate",
                                              "review.page_complete",
                                              "review.page_confirmed_clear",
                                              "redaction.manifest_built",
                                              "redaction.applied",
                                              "redaction.validation_complete",
                                              "backup.created",
                                              "backup.restored"};
  return types;
}

std::string TelemetryRepository::insert(const std::string& event_type, const Json& payload, int64_t payload_version,
                                        const EventIds& ids) {
  std::string id = new_id();
  // An id that was not given is bound as null, so the column holds NULL and not an empty string.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // The replace handler matters: without it dump throws on text that is not valid UTF-8, and the
  // event would be lost.
  conn_.execute(
      "INSERT INTO telemetry_events (event_id, event_type, job_id, document_id, page_id, candidate_id, "
      "payload_json, payload_version, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, event_type, opt(ids.job_id), opt(ids.document_id), opt(ids.page_id), opt(ids.candidate_id),
       payload.dump(-1, ' ', false, Json::error_handler_t::replace), payload_version, now_iso()});
  conn_.commit();
  return id;
}

std::vector<db::Row> TelemetryRepository::list_recent(int64_t limit, int64_t offset,
                                                      const std::optional<std::string>& event_type) {
  std::vector<db::Row> rows;
  // An empty type counts as no filter.
  if (event_type && !event_type->empty()) {
    // rowid settles ties in created_at; without it, pages taken by OFFSET could repeat or skip
    // events.
    rows = conn_.query(
        "SELECT * FROM telemetry_events WHERE event_type = ? ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
        {*event_type, limit, offset});
  } else {
    rows = conn_.query("SELECT * FROM telemetry_events ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                       {limit, offset});
  }
  for (db::Row& r : rows) {
    // Exceptions are off, so a missing or broken payload gives a discarded value, replaced by {}
    // below.
    Json payload = Json::parse(r.opt_text("payload_json").value_or(""), nullptr, false);
    r.json()["payload"] = payload.is_discarded() ? Json::object() : payload;
  }
  return rows;
}

TelemetrySummary TelemetryRepository::summary() {
  TelemetrySummary out;
  out.total = conn_.scalar("SELECT COUNT(*) FROM telemetry_events").get<int64_t>();
  for (const db::Row& r : conn_.query("SELECT event_type, COUNT(*) AS n FROM telemetry_events "
                                      "GROUP BY event_type ORDER BY n DESC, event_type")) {
    out.by_event_type.emplace_back(r.text("event_type"), r.integer("n"));
  }
  // MIN and MAX without GROUP BY give one row even for an empty table, with both values NULL.
  if (auto bounds =
          conn_.query_one("SELECT MIN(created_at) AS earliest, MAX(created_at) AS latest FROM telemetry_events")) {
    out.earliest = bounds->opt_text("earliest");
    out.latest = bounds->opt_text("latest");
  }
  return out;
}

int64_t TelemetryRepository::clear() {
  // Counted first, since nothing is left to count after the delete.
  int64_t n = conn_.scalar("SELECT COUNT(*) FROM telemetry_events").get<int64_t>();
  conn_.execute("DELETE FROM telemetry_events");
  conn_.commit();
  return n;
}

}  // namespace velloran::telemetry
