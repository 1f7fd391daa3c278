// The local event log as the other services see it. emit() is synchronous
// and fire-and-forget: one insert on the caller's registry connection, and it
// never fails or raises into the operation that emits.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "telemetry/telemetry_repository.h"

namespace velloran::services {

class MatterStore;

class TelemetryService {
 public:
  explicit TelemetryService(MatterStore& store) : store_(store) {}

  // Unknown types are logged and dropped; insert failures are logged and swallowed.
  void emit(const std::string& event_type, const Json& payload = Json::object(), const telemetry::EventIds& ids = {},
            int64_t payload_version = 1) noexcept;
  // An event gathered inside a transaction, emitted once it has committed.
  struct Queued {
    std::string type;
    Json payload;
    telemetry::EventIds ids;
  };
  void emit_all(const std::vector<Queued>& events) noexcept {
    for (const Queued& e : events) emit(e.type, e.payload, e.ids);
  }
  std::vector<db::Row> list_recent(int64_t limit = 50, int64_t offset = 0,
                                   const std::optional<std::string>& event_type = std::nullopt);
  telemetry::TelemetrySummary summary();
  int64_t clear();

 private:
  MatterStore& store_;
};

}  // namespace velloran::services
