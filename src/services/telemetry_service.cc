#include "services/telemetry_service.h"

#include "common/log.h"
#include "services/matter_store.h"

namespace velloran::services {

void TelemetryService::emit(const std::string& event_type, const Json& payload, const telemetry::EventIds& ids,
                            int64_t payload_version) noexcept {
  try {
    if (!telemetry::EVENT_TYPES().count(event_type)) {
      log::warning("telemetry.unknown_event_type", {{"event_type", event_type}});
      return;
    }
    store_.telemetry().insert(event_type, payload.is_null() ? Json::object() : payload, payload_version, ids);
  } catch (const std::exception& e) {
    // A side channel never fails the operation it reports on. Nothing is
    // rolled back here: the caller may have its own registry writes pending
    // on this connection, and a failed insert leaves nothing behind.
    log::warning("telemetry.emit_failed", {{"event_type", event_type}, {"error", e.what()}});
  } catch (...) {
    log::warning("telemetry.emit_failed", {{"event_type", event_type}, {"error", "unknown error"}});
  }
}

std::vector<db::Row> TelemetryService::list_recent(int64_t limit, int64_t offset,
                                                   const std::optional<std::string>& event_type) {
  return store_.telemetry().list_recent(limit, offset, event_type);
}

telemetry::TelemetrySummary TelemetryService::summary() { return store_.telemetry().summary(); }

int64_t TelemetryService::clear() {
  int64_t n = store_.telemetry().clear();
  log::info("telemetry.cleared", {{"count", n}});
  return n;
}

}  // namespace velloran::services
