// The local event log (`telemetry_events`, registry database). Nothing in it
// leaves the machine; the upload columns are never written.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/deferred.h"

namespace velloran::telemetry {

// The seventeen event types the table admits.
const std::set<std::string>& EVENT_TYPES();

struct EventIds {
  std::optional<std::string> job_id;
  std::optional<std::string> document_id;
  std::optional<std::string> page_id;
  std::optional<std::string> candidate_id;
};

// Counts over the event log.
struct TelemetrySummary {
  int64_t total = 0;
  std::vector<std::pair<std::string, int64_t>> by_event_type;  // most frequent first, then by name
  std::optional<std::string> earliest;                         // none while the log is empty
  std::optional<std::string> latest;
};

class TelemetryRepository {
 public:
  explicit TelemetryRepository(db::DeferredCommitConnection& conn) : conn_(conn) {}

  // Inserts one event and commits; returns its id.
  std::string insert(const std::string& event_type, const Json& payload, int64_t payload_version = 1,
                     const EventIds& ids = {});
  // Newest first (created_at, then insertion order); each row gains `payload`,
  // the parsed payload_json (an empty object when it does not parse).
  std::vector<db::Row> list_recent(int64_t limit = 50, int64_t offset = 0,
                                   const std::optional<std::string>& event_type = std::nullopt);
  TelemetrySummary summary();
  // Deletes every event; returns how many there were.
  int64_t clear();

 private:
  db::DeferredCommitConnection& conn_;
};

}  // namespace velloran::telemetry
